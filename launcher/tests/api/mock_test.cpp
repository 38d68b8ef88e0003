// The offline mock: its account registry and tokens, its sample data and its content base.
// The registry and the friends list live for the whole process, so these tests read counters
// relative to what they find and change nothing that another test relies on.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mock/content.hpp"
#include "api/mock/guarded.hpp"
#include "api/mock/registry.hpp"
#include "api/mock/sample_data.hpp"

namespace krvn::api::mock {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// A token names an account only when the fixed prefix is followed by one whole decimal number.
// Leading zeros and a single plus are read as part of that number, so "+1" and "01" both give
// account 1, while a space, a minus or a trailing letter spoils the token.
TEST(MockRegistryTest, AccessTokensNameAccountsByNumber) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mock-access-1", true},
      {"mock-access-+1", true},
      {"mock-access-01", true},
      {"mock-access-", false},
      {"mock-access--1", false},
      {"mock-access-+", false},
      {"mock-access-1a", false},
      {"mock-access- 1", false},
      {"Mock-access-1", false},
      {"mock-refresh-1-1", false},
      {"mock-access-18446744073709551616", false},  // overflows 64 bits
      {"mock-access-18446744073709551615", false},  // well formed, no such account
  };
  for (const auto& [token, resolves] : cases) {
    SCOPED_TRACE(token);
    // A malformed number, an overflow and an unknown account all end in the same unauthorized
    // error, so a caller cannot tell them apart.
    auto user = mock_account_for_token(token);
    if (resolves) {
      ASSERT_TRUE(user.has_value());
      EXPECT_EQ(user->id, 1u);
      EXPECT_EQ(user->nickname, "Commander");
    } else {
      ASSERT_FALSE(user.has_value());
      EXPECT_EQ(user.error(), AppError::unauthorized());
    }
  }
}

// A refresh token carries the account's id and then a running issue number shared through the
// registry. The access token holds only the id, so it is the same text for each pair of one
// account.
TEST(MockRegistryTest, RefreshTokensCountIssuesAndWorkOnce) {
  std::string first;
  std::string second;
  // The registry holder lives only inside the block below. The counter and both token texts are
  // copied out so that the refresh calls run with no holder alive.
  std::uint64_t issued = 0;
  {
    auto registry = mock_registry();
    ASSERT_TRUE(registry.has_value());
    issued = (*registry)->issued;
    const User seed = (*registry)->accounts.front().user;
    const IssuedTokens a = mock_issue_tokens(**registry, seed);
    const IssuedTokens b = mock_issue_tokens(**registry, seed);
    EXPECT_EQ(a.tokens.access, "mock-access-1");
    EXPECT_EQ(a.tokens.refresh, fmt::format("mock-refresh-1-{}", issued + 1));
    EXPECT_EQ(b.tokens.refresh, fmt::format("mock-refresh-1-{}", issued + 2));
    EXPECT_EQ(a.user, seed);
    first = a.tokens.refresh;
    second = b.tokens.refresh;
  }

  // The pairs above took issue numbers issued + 1 and issued + 2, so a renewal in this test takes
  // issued + 3. With a counter found at 5, the three tokens end in 6, 7 and 8.
  auto renewed = mock_refresh(first);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->access, "mock-access-1");
  EXPECT_EQ(renewed->refresh, fmt::format("mock-refresh-1-{}", issued + 3));
  // The renewal above used up this token, so presenting it again is refused.
  EXPECT_EQ(mock_refresh(first), std::unexpected(AppError::unauthorized()));
  EXPECT_TRUE(mock_refresh(second).has_value());  // the other pair stayed usable
  // Issuing gives the counter's value plus one, so a count starting from zero never hands out
  // number 0.
  EXPECT_EQ(mock_refresh("mock-refresh-1-0"), std::unexpected(AppError::unauthorized()));
}

// Looking up a token consults the accounts that exist at that moment: the same text is refused
// first and accepted once its account is in the registry.
TEST(MockRegistryTest, RegisteredAccountResolvesOnlyOnceItExists) {
  std::uint64_t id = 0;
  {
    auto registry = mock_registry();
    ASSERT_TRUE(registry.has_value());
    // The id is only read here, not taken; the counter moves when the account is added below.
    id = (*registry)->next_id;
  }
  const std::string token = fmt::format("mock-access-{}", id);
  EXPECT_EQ(mock_account_for_token(token), std::unexpected(AppError::unauthorized()));
  {
    auto registry = mock_registry();
    ASSERT_TRUE(registry.has_value());
    User user;
    // This takes the same id that was read above, so the token built earlier names the new
    // account. The increment also keeps a later registration from reusing the id.
    user.id = (*registry)->next_id++;
    user.nickname = "Newcomer";
    (*registry)->accounts.push_back(MockAccount{user, "new@test.invalid", "password1"});
  }
  auto user = mock_account_for_token(token);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->nickname, "Newcomer");

  // Copies handed out are the caller's own.
  user->nickname = "Changed";
  // A fresh lookup still shows the stored nickname, so the lookup's result shares nothing with the
  // registry's own entry.
  EXPECT_EQ(mock_account_for_token(token)->nickname, "Newcomer");
}

// A holder that leaves by an exception may have changed the value only halfway, so later holders
// get a mark saying so. The value itself stays reachable.
TEST(MockRegistryTest, AHolderThatFailsDamagesTheValueForLaterHolders) {
  Guarded<std::vector<int>> list(std::vector<int>{1});
  // The holder here is a temporary and is gone at the end of the statement, before the next lock
  // is taken.
  EXPECT_FALSE(list.lock().poisoned());
  try {
    auto guard = list.lock();
    guard->push_back(2);
    // Throwing while the guard is alive makes stack unwinding destroy it, which is what sets the
    // mark; a normal end of scope would not.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto later = list.lock();
  EXPECT_TRUE(later.poisoned());
}

TEST(MockSampleDataTest, SeedAccount) {
  const User user = seed_user();
  EXPECT_EQ(user.id, 1u);
  EXPECT_EQ(user.vehicles, 14u);
  EXPECT_EQ(user.battles, 2431);
  // That is 137 hours and 25 minutes: 137 * 3600 + 25 * 60 = 494700.
  EXPECT_EQ(user.play_time_seconds, 494700);
  EXPECT_EQ(user.premium_until, "2026-12-31T00:00:00Z");
  EXPECT_EQ(user.login, std::string(kSampleLogin));
  EXPECT_EQ(kSampleLogin.size(), 21u);
  EXPECT_NE(kSampleLogin.find('@'), std::string_view::npos);
  EXPECT_EQ(kSamplePassword.size(), 11u);
  EXPECT_TRUE(std::all_of(kSamplePassword.begin(), kSamplePassword.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }));
  EXPECT_EQ(user.extra, common::Json::object());
  EXPECT_EQ(user.ban_until, std::nullopt);
}

// The shared list is copied while held, and sorting and writing then work on the copy, so the
// process-wide list keeps its seed order for other tests.
TEST(MockSampleDataTest, FriendsListOrderedAndWritten) {
  std::vector<Friend> copies;
  {
    auto friends = mock_friends_lock();
    ASSERT_FALSE(friends.poisoned());
    copies = *friends;
  }
  // This compares before sorting, so it also fails if something in the process has altered the
  // shared list.
  ASSERT_EQ(copies, seed_mock_friends());
  sort_friends(copies);
  std::vector<std::string> nicks;
  for (const Friend& f : copies) nicks.push_back(f.nick);
  // The checks below pick friends by index from this order: 1 is Sturmtiger, 2 is Panzerfaust and
  // 4 is Olga_T34.
  EXPECT_THAT(nicks, ElementsAre("KV1S_Enjoyer", "Sturmtiger", "Panzerfaust", "Marder_III",
                                 "Olga_T34", "Wolverine"));
  EXPECT_EQ(std::count_if(copies.begin(), copies.end(), [](const Friend& f) { return f.online; }),
            3);

  const common::OrderedJson sturmtiger = write_friend(copies[1]);
  EXPECT_THAT(sturmtiger["vehicle"]["icon_url"].get<std::string>(),
              EndsWith("/vehicle/ussr-R90_IS_4M.png"));
  EXPECT_EQ(sturmtiger["online_changed_at"], "2026-09-17T10:12:00Z");
  // Comparing the dumped text also pins the order of the keys, which a comparison of the two
  // values one by one would miss.
  EXPECT_EQ(sturmtiger["clan"].dump(), R"({"abbrev":"ZQ","name":"Korvane"})");
  EXPECT_EQ(sturmtiger["source"], "game");
  EXPECT_EQ(sturmtiger["since"], "2026-09-01T18:00:00Z");
  EXPECT_TRUE(write_friend(copies[2])["clan"].is_null());
  const common::OrderedJson olga = write_friend(copies[4]);
  EXPECT_TRUE(olga["vehicle"].is_null());
  EXPECT_TRUE(olga["online_changed_at"].is_null());
  EXPECT_TRUE(olga["clan"].is_null());
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Reading each byte as unsigned keeps values from 0x80 up positive, so each gives exactly two
  // digits; 0x0b gives "0b".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// These literal bytes hold the generator to one fixed output. A changed generator could still
// agree with itself in the other tests, but it would fail here.
TEST(MockContentTest, BytesFollowTheGenerator) {
  EXPECT_EQ(hex(mock_file_range(0, 0, 16)), "ad4df30bae771bdc76606e02b9eef064");
  EXPECT_EQ(hex(mock_file_range(0, 4096, 8)), "5a9be6175cef36b8");
  EXPECT_EQ(mock_file_range(0, 123, 0), "");
  EXPECT_EQ(fnv1a64("paths.xml"), 0xa2f9a5a81ec49e58u);
  EXPECT_EQ(mock_file_url(fnv1a64("paths.xml"), "paths.xml"), "mock://a2f9a5a81ec49e58/paths.xml");
  // The seed is padded with zeros to 16 hex digits, and slashes in the path stay as they are.
  EXPECT_EQ(mock_file_url(0xab, "a/b"), "mock://00000000000000ab/a/b");
}

TEST(MockContentTest, AnyPiecesJoinToTheWholeFile) {
  const std::uint64_t seed = fnv1a64("res_mods/readme.txt");
  // 12388 bytes: the length is no multiple of 4096, so reads also have to end partway through a
  // block of that size.
  const std::uint64_t size = 3 * 4096 + 100;
  const std::string whole = mock_file_range(seed, 0, size);
  ASSERT_EQ(whole.size(), size);
  // The sizes fall just below, on and just above 4096. At 10000 the file comes as one full piece
  // and one of 2388 bytes.
  for (std::uint64_t piece : {1u, 7u, 4095u, 4096u, 4097u, 10000u}) {
    std::string joined;
    for (std::uint64_t at = 0; at < size; at += piece) {
      // The last piece is shortened to what is left, so no read goes past the end of the file.
      joined += mock_file_range(seed, at, std::min(piece, size - at));
    }
    EXPECT_EQ(joined, whole) << "pieces of " << piece;
  }
  // This range takes 6 bytes before offset 4096 and 14 from there on.
  EXPECT_EQ(mock_file_range(seed, 4090, 20), whole.substr(4090, 20));

  const MockFile row{"x.bin", size, false};
  const ManifestFile file = mock_manifest_file(row, seed);
  // Worked out independently of this code, from the generator's definition.
  EXPECT_EQ(file.sha256, "817dbaec6e24da4f98aa500fb0a3f39b52088b0b3f13394aeb8fef02a6bb3ce2");
  EXPECT_EQ(file.size, size);
  EXPECT_EQ(file.url, mock_file_url(seed, "x.bin"));
}

std::uint64_t table_sum(std::span<const MockFile> rows) {
  std::uint64_t sum = 0;
  for (const MockFile& row : rows) sum += row.size;
  return sum;
}

// A versioned file's seed is hashed from its path, "@" and the version, other base files' from the
// path alone. A new version therefore changes the URL and content of the former and leaves the
// rest equal.
TEST(MockContentTest, ManifestIsDeterministicAndVersionTouchesOnlyVersionedFiles) {
  EXPECT_EQ(table_sum(mock_files()), 22750233u);
  EXPECT_EQ(table_sum(mock_ru_files()), 252547u);
  EXPECT_EQ(table_sum(mock_dxvk_files()), 7856000u);

  const Manifest a = build_mock_manifest("0.9.22");
  const Manifest b = build_mock_manifest("0.9.23");
  EXPECT_EQ(a.version, "0.9.22");
  // The manifest's total equals the sum of the base table alone; overlays carry their own totals.
  EXPECT_EQ(a.total_size, 22750233u);
  ASSERT_EQ(a.files.size(), 11u);
  EXPECT_EQ(a.files[0].url, mock_file_url(fnv1a64("WorldOfTanks.exe@0.9.22"), "WorldOfTanks.exe"));
  EXPECT_EQ(a.files[2].url, "mock://a2f9a5a81ec49e58/paths.xml");
  EXPECT_EQ(a.files[2].sha256, "043f29f905e6af63fd5054b964ad1631a61d2d2868d4a7ae8db917968af9bd74");

  std::vector<std::string> changed;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i] == b.files[i]) continue;
    changed.push_back(a.files[i].path);
    // A changed entry must differ in its hash too, since a new URL alone would leave a file's
    // content looking unchanged.
    EXPECT_NE(a.files[i].sha256, b.files[i].sha256);
  }
  EXPECT_THAT(changed, ElementsAre("WorldOfTanks.exe", "version.xml", "res/packages/scripts.pkg"));
  EXPECT_EQ(a.overlays, b.overlays);

  ASSERT_EQ(a.overlays.size(), 3u);
  const Overlay& en = a.overlays[0];
  const Overlay& ru = a.overlays[1];
  const Overlay& dxvk = a.overlays[2];
  // English is an overlay with no files and size 0, so choosing it adds nothing over the base
  // files.
  EXPECT_EQ(en, (Overlay{"lang.en", "lang", true, "English", 0, {}}));
  EXPECT_EQ(ru.id, "lang.ru");
  EXPECT_EQ(ru.group, "lang");
  EXPECT_EQ(ru.name, "Русский");
  EXPECT_EQ(ru.total_size, 252547u);
  ASSERT_EQ(ru.files.size(), 2u);
  EXPECT_EQ(ru.files[0].path, a.files[9].path);  // its own menu.mo over the base one
  EXPECT_NE(ru.files[0].sha256, a.files[9].sha256);
  // The "#ru" suffix gives this file another seed than the base file of the same path, and so
  // other bytes.
  EXPECT_EQ(ru.files[0].url,
            mock_file_url(fnv1a64("res/text/lc_messages/menu.mo#ru"), ru.files[0].path));
  EXPECT_EQ(dxvk.group, std::nullopt);
  EXPECT_EQ(dxvk.name, "Vulkan (DXVK)");
  EXPECT_EQ(dxvk.total_size, 7856000u);
  EXPECT_EQ(dxvk.files[1].url, mock_file_url(fnv1a64("dxvk.conf#dxvk"), "dxvk.conf"));

  EXPECT_EQ(build_mock_manifest("0.9.22"), a);
}

}  // namespace
}  // namespace krvn::api::mock
