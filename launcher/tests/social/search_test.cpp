// Player search: the query's encoding, the three-character threshold after Unicode trimming,
// the server's answer, and the offline mock's hits.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mock/sample_data.hpp"
#include "commands/search.hpp"
#include "social_fixture.hpp"

namespace krvn::commands {
namespace {

using krvn::testing::page_text;
using krvn::testing::run_task;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The helper passes the query on untouched, so trimming, the length check and the encoding are the
// command's own work in these tests.
class SearchTest : public krvn::testing::SocialTest {
 protected:
  Result<api::SearchResponse> search(std::string q) {
    return run_task(search_players(*state_, *store_, std::move(q)));
  }
};

TEST(FormUrlencode, WritesTheFormOfTheUrlStandard) {
  // A space becomes "+", so a real "+" has to become %2B to stay distinct. Unlike plain
  // percent-encoding of URLs, this form escapes "~" and leaves "*" alone. Other text is escaped
  // byte by byte in UTF-8, so "ё" gives %D1%91. The last case passes its length because a plain
  // literal would end at the zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a+b"},
      {"tom&jerry", "tom%26jerry"},
      {"~", "%7E"},
      {"*", "*"},
      {"-._", "-._"},
      {"AZaz09", "AZaz09"},
      {"+", "%2B"},
      {"%", "%25"},
      {"=?#/", "%3D%3F%23%2F"},
      {"ёж", "%D1%91%D0%B6"},
      {"\u200B", "%E2%80%8B"},
      {std::string("\x00\xFF", 2), "%00%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(form_urlencode(text), encoded) << text;
}

TEST_F(SearchTest, TheQueryReachesTheServerExactlyAsEncoded) {
  sign_in("A1");
  server_.answer("GET", "/players/search", 200, "{}");
  // Trimming comes before encoding and touches only the ends: "  x~y  " loses its outer spaces,
  // while "a  b" keeps both inner ones as "++".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "q=a+b"},   {"tom&jerry", "q=tom%26jerry"},  {"  x~y  ", "q=x%7Ey"},
      {"a*b", "q=a*b"},   {"пан", "q=%D0%BF%D0%B0%D0%BD"},  // three letters, six bytes
      {"a  b", "q=a++b"},
  };
  for (const auto& [q, query] : cases) {
    SCOPED_TRACE(q);
    // Without this the requests of earlier cases would add up and the size check would fail from
    // the second case on.
    server_.clear_requests();
    auto got = search(q);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    const auto requests = server_.requests_to("/players/search");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/players/search?" + query);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer A1");
  }
}

TEST_F(SearchTest, FewerThanThreeCharactersAfterTrimmingAnswerAtOnce) {
  server_.answer("GET", "/players/search", 200, "{}");
  // White_Space at both ends goes; U+200B and U+FEFF are not white space and count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  ab  ", false},
      {"\u00A0ab\u3000", false},
      {"\u2028ab\u0085", false},
      {"\u2029\u202F\u205F\u1680ab\u2000\u200A", false},
      {"", false},
      {"пы", false},  // two characters, four bytes
      {"ab\u200B", true},
      {"\uFEFFab", true},
      {"a b", true},
  };
  for (const auto& [q, searched] : cases) {
    SCOPED_TRACE(q);
    // Signed out: a search that is not sent needs no session.
    auto got = search(q);
    if (searched) {
      // Signed out, a query that is long enough gets as far as the session check and stops there.
      // This error therefore shows that the threshold was passed, without any request.
      EXPECT_EQ(got.error(), AppError::unauthorized());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(page_text(*got), R"({"players":[]})");
    }
  }
  EXPECT_THAT(server_.requests(), IsEmpty());

  sign_in("A1");
  ASSERT_TRUE(search("ab\u200B").has_value());
  ASSERT_TRUE(search("\u00A0ab\u3000").has_value());
  const auto requests = server_.requests_to("/players/search");
  // Of the two searches only the first is sent. The second has two characters left after trimming
  // and is answered locally, although the user is now signed in.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/players/search?q=ab%E2%80%8B");
}

TEST_F(SearchTest, HitsReachThePageInTheServersOrder) {
  sign_in("A1");
  // The dbids 9, 3 and 7 keep their order. `rank` is dropped, and the last hit, an array, is read
  // by position as dbid and nick, with online false and no clan.
  server_.answer("GET", "/players/search", 200, R"({"players": [
      {"dbid": 9, "nick": "Zed", "online": true, "clan": {"abbrev": "KR", "name": "Korvane"},
       "rank": 3},
      {"dbid": 3, "nick": "Abe"}, [7, "Wolverine"]]})");
  auto got = search("abc");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(page_text(*got), R"({"players":[{"dbid":9,"nick":"Zed","online":true,)"
                             R"("clan":{"abbrev":"KR","name":"Korvane"}},)"
                             R"({"dbid":3,"nick":"Abe","online":false,"clan":null},)"
                             R"({"dbid":7,"nick":"Wolverine","online":false,"clan":null}]})");

  // A clan may lack its name but not its abbrev. "[7]" supplies only dbid, so nick at index 1 is
  // missing and the error says length 1.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"", "json: "},
      {R"({"players": [{"dbid": 1}]})", "bad response: missing field `nick`"},
      {R"({"players": [{"dbid": 1, "nick": "a", "clan": {"name": "x"}}]})",
       "bad response: missing field `abbrev`"},
      {R"({"players": [[7]]})",
       "bad response: invalid length 1, expected struct PlayerHit with 4 elements"},
  };
  for (const auto& [body, error] : failures) {
    SCOPED_TRACE(body);
    server_.answer("GET", "/players/search", 200, body);
    auto failed = search("abc");
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().display(), StartsWith(error));
  }
}

// A short form of a player hit for the expected tables. It records only whether a clan is present,
// since hits_of checks the clan's content.
struct Hit {
  std::uint64_t dbid;
  std::string nick;
  bool online;
  bool clan;
};

std::vector<Hit> hits_of(const std::vector<api::PlayerHit>& hits) {
  std::vector<Hit> out;
  for (const auto& h : hits) {
    out.push_back({h.dbid, h.nick, h.online, h.clan.has_value()});
    if (h.clan) {
      // These are EXPECT checks because the ASSERT macros return without a value and do not
      // compile in a function that returns one.
      EXPECT_EQ(h.clan->abbrev, "KR");
      EXPECT_EQ(h.clan->name, std::nullopt);
    }
  }
  return out;
}

// Comparing two vectors of Hit needs this operator, and it has to stand in the namespace of Hit
// for the standard library to find it.
bool operator==(const Hit& a, const Hit& b) {
  return a.dbid == b.dbid && a.nick == b.nick && a.online == b.online && a.clan == b.clan;
}

TEST(MockPlayerHits, MatchTheLowerCaseFormAnywhereInTheName) {
  // The number, online and clan follow from the place in the result, not from the name: place i
  // gets dbid 200 + i, is online when i is even and has a clan when i is a multiple of 3. Olga_T34
  // is thus 200 with a clan for "_t3" but 202 without one for "_".
  const std::vector<std::pair<std::string, std::vector<Hit>>> cases = {
      {"pan", {{200, "Panzerfaust", true, true}, {201, "Panther_G", false, false}}},
      {"PAN", {{200, "Panzerfaust", true, true}, {201, "Panther_G", false, false}}},
      {"stu", {{200, "Sturmtiger", true, true}, {201, "StuG_Life", false, false}}},
      {"_t3", {{200, "Olga_T34", true, true}}},
      {"zzz", {}},
      {"_",
       {{200, "StuG_Life", true, true},
        {201, "Panther_G", false, false},
        {202, "Olga_T34", true, false},
        {203, "Oleg_KV2", false, true},
        {204, "Marder_III", true, false}}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(hits_of(mock_player_hits(sample_nicknames(), query)), expected);
  }
  // The full lower-case mapping: 'İ' lowers to "i̇", which no sample name holds.
  EXPECT_THAT(mock_player_hits(sample_nicknames(), "İ"), IsEmpty());
  // At most ten hits, numbered by their place in this search.
  const std::vector<std::string_view> many(12, "Same");
  const auto capped = mock_player_hits(many, "same");
  ASSERT_EQ(capped.size(), kMaxMockHits);
  // Twelve names match but the tenth hit is the last, and its number is 200 + 9 = 209. Place 9 is
  // a multiple of 3, so it has a clan.
  EXPECT_EQ(capped.back().dbid, 209u);
  EXPECT_TRUE(capped[9].clan.has_value());
}

class MockSearchTest : public krvn::testing::MockSocialTest {};

TEST_F(MockSearchTest, OfflineSearchNeedsAMockTokenAndFindsSampleNames) {
  // The mock fixture has no search helper, so the test makes its own.
  auto search = [&](std::string q) { return run_task(search_players(*state_, *store_, q)); };
  sign_in("mock-access-1");
  // The query is trimmed and matched without regard to case, so " Pan " finds the same two names
  // as "pan".
  auto got = search(" Pan ");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(page_text(*got), R"({"players":[{"dbid":200,"nick":"Panzerfaust","online":true,)"
                             R"("clan":{"abbrev":"KR","name":null}},)"
                             R"({"dbid":201,"nick":"Panther_G","online":false,"clan":null}]})");
  // A token the mock did not issue is refused; the refresh token is no mock one either.
  sign_in("not-a-mock-token", "not-a-mock-refresh");
  EXPECT_EQ(search("pan").error(), AppError::unauthorized());
  // This covers the successful search too: the mock answers from its sample names and leaves the
  // server alone.
  EXPECT_THAT(server_.requests(), IsEmpty());
}

}  // namespace
}  // namespace krvn::commands
