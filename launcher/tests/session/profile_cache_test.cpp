/*
 * Checks the profile JSON that a session store caches in a file: when a save is accepted, how the
 * file is replaced and what a damaged, planted or absent one reads as. The fixture supplies a
 * temporary home and a store whose token memory already holds a pair, so saves go through without
 * a sign-in first. Tests write with save_user_json and read back with load_user_json or
 * saved_login, and go to the path from user_file_path when they need to plant, link or delete the
 * file directly.
 */
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "platform/credentials_fake.hpp"
#include "session/store.hpp"
#include "testing/temp_home.hpp"

namespace krvn::session {
namespace {

namespace fs = std::filesystem;

class ProfileCacheTest : public ::testing::Test {
 protected:
  // A file that cannot be read turns into the text <missing>, so a comparison fails with a
  // readable value.
  std::string read(const fs::path& path) { return common::read_file(path).value_or("<missing>"); }

  // Declared before the store, so it is set up first and torn down last.
  krvn::testing::TempHome home;
  // A signed-in session: the profile is cached only while one is in memory.
  SessionStore store{std::make_shared<TokenMemory>(api::TokenPair{"A", "R"}),
                     std::make_shared<platform::FakeCredentials>()};
};

TEST_F(ProfileCacheTest, NoProfileIsWrittenWithoutTheSessionItBelongsTo) {
  // Dereferenced unchecked because the fixture seeded the token memory with a pair.
  const auto generation = store.cached_session()->generation;
  store.save_user_json(R"({"id":1})", generation + 1);  // a session that is no longer current
  EXPECT_EQ(store.load_user_json(), std::nullopt);

  SessionStore signed_out{std::make_shared<TokenMemory>(),
                          std::make_shared<platform::FakeCredentials>()};
  // No generation is passed here, so the refusal rests on the empty token memory.
  signed_out.save_user_json(R"({"id":1})");
  EXPECT_EQ(signed_out.load_user_json(), std::nullopt);

  // The same store accepts the matching generation, which shows that the mismatch caused the first
  // refusal.
  store.save_user_json(R"({"id":2})", generation);
  EXPECT_EQ(store.load_user_json(), R"({"id":2})");
}

TEST_F(ProfileCacheTest, ProfileIsReplacedInOneRenameWithItsExactBytes) {
  auto path = store.user_file_path();
  ASSERT_TRUE(path);
  store.save_user_json(R"({"id":1,"nickname":"old"})");
  // A second name for the old file: a rewrite in place would change what it shows.
  const fs::path old_link = path->string() + ".old";
  fs::create_hard_link(*path, old_link);

  store.save_user_json(R"({"id":2,"nickname":"new"})");
  EXPECT_EQ(read(*path), R"({"id":2,"nickname":"new"})");
  // The link still names the old inode; old bytes here prove that the new ones went into another
  // file.
  EXPECT_EQ(read(old_link), R"({"id":1,"nickname":"old"})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path->parent_path()))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified. Sorted, the plain name comes before the same name with .old,
  // since a prefix compares less.
  std::sort(names.begin(), names.end());
  // A temporary file left behind by the save would show up as a third name.
  EXPECT_EQ(names, (std::vector<std::string>{path->filename().string(),
                                             path->filename().string() + ".old"}));
  EXPECT_EQ(store.load_user_json(), R"({"id":2,"nickname":"new"})");
}

// A FIFO, a link or a huge file in user.json's place is no profile, at once; the next save puts
// a file of its own there.
TEST_F(ProfileCacheTest, AnEntryThatIsNoSaneFileIsNoProfile) {
  auto path = store.user_file_path();
  ASSERT_TRUE(path);
  // Nothing has been saved yet, and neither mkfifo nor create_symlink makes missing parent
  // folders.
  fs::create_directories(path->parent_path());
  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", *path); }},
      {"huge",
       [&] {
         ASSERT_TRUE(common::atomic_write(*path, R"({"login":"x"})").has_value());
         // Growing the file pads it with zero bytes up to 2097152, after JSON that is valid by
         // itself.
         fs::resize_file(*path, 2 * 1024 * 1024);
       }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    // Clears the file saved in the previous round, since mkfifo and create_symlink fail on an
    // existing name. For a link, the link itself goes and not its target.
    fs::remove(*path);
    plant();
    // An ordinary blocking open of a FIFO without a writer would hang here, and reading /dev/zero
    // to its end would never finish.
    EXPECT_EQ(store.load_user_json(), std::nullopt);
    EXPECT_EQ(store.saved_login(), std::nullopt);
    store.save_user_json(R"({"login":"tanker"})");
    EXPECT_EQ(store.saved_login(), "tanker");
  }
}

TEST_F(ProfileCacheTest, SavedLoginPrefersAStringLoginOverTheNickname) {
  struct Case {
    std::string file;
    std::optional<std::string> login;
  };
  // An empty login is still a string and wins over Tom, while null and 5 are not strings and fall
  // back to the nickname. An array or a truncated object gives no login at all.
  const std::vector<Case> cases = {
      {R"({"login":"tom@example.org","nickname":"Tom"})", "tom@example.org"},
      {R"({"login":"","nickname":"Tom"})", ""},
      {R"({"login":null,"nickname":"Tom"})", "Tom"},
      {R"({"login":5,"nickname":"Tom"})", "Tom"},
      {R"({"nickname":"Tom"})", "Tom"},
      {R"({"id":1})", std::nullopt},
      {R"(["Tom"])", std::nullopt},
      {R"({"nickname":"Tom")", std::nullopt},
  };
  for (const Case& c : cases) {
    store.save_user_json(c.file);
    EXPECT_EQ(store.saved_login(), c.login) << c.file;
  }
  // Deleted without telling the store, so a copy served from memory would show up in the two
  // checks below.
  fs::remove(*store.user_file_path());
  EXPECT_EQ(store.saved_login(), std::nullopt);
  EXPECT_EQ(store.load_user_json(), std::nullopt);
}

TEST_F(ProfileCacheTest, UnresolvableDataFolderIsNoProfileAndNoFailure) {
  StoreOptions options;
  options.data_dir = [] {
    return std::expected<fs::path, std::string>(std::unexpected(std::string("no HOME")));
  };
  SessionStore lost(std::make_shared<TokenMemory>(), std::make_shared<platform::FakeCredentials>(),
                    std::move(options));
  lost.save_user_json(R"({"id":1,"nickname":"Tom"})");
  EXPECT_EQ(lost.load_user_json(), std::nullopt);
  EXPECT_EQ(lost.saved_login(), std::nullopt);
  auto cleared = asio::co_spawn(runtime::strand(), lost.clear_session(), asio::use_future).get();
  EXPECT_TRUE(cleared);
}

}  // namespace
}  // namespace krvn::session
