// The friends list, adding and removing friends against a local web API.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/friends.hpp"
#include "social_fixture.hpp"

namespace krvn::commands {
namespace {

using krvn::testing::page_text;
using krvn::testing::run_task;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The three helpers run a command to its end through run_task and return its Result unchanged, so
// a test can compare either the value or the error. They share the fixture's state_ and store_, so
// a sign_in made earlier in a test decides which token the next call sends.
class FriendsTest : public krvn::testing::SocialTest {
 protected:
  Result<api::FriendsResponse> list() { return run_task(get_friends(*state_, *store_)); }
  Result<api::Friend> add(std::string nick) {
    return run_task(add_friend(*state_, *store_, std::move(nick)));
  }
  Result<void> remove(std::uint64_t dbid) {
    return run_task(remove_friend(*state_, *store_, dbid));
  }
};

TEST_F(FriendsTest, ListReachesThePageAsTheServerSentIt) {
  sign_in("A1");
  // Offline friends first and counts that do not match the list: nothing is sorted or recounted.
  server_.answer("GET", "/me/friends", 200, R"({
      "dbid": 42, "count": 9, "online": 5, "limit": null, "extra": {"ignored": [1, 2]},
      "friends": [{"dbid": 2, "nick": "Late", "last_online": "2026-01-01T00:00:00Z"},
                  {"dbid": 1, "nick": "Early", "online": true, "in_battle": true,
                   "vehicle": {"name": "IS-3"}, "clan": {"abbrev": "KR"}}]})");
  auto got = list();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // The page text shows what the reader changes: `extra` is dropped, the absent has_played becomes
  // true, and the vehicle given only a name gains typeCD 0, an empty nation and level 0. What the
  // server did send stays, so count is still 9 beside a list of two.
  EXPECT_EQ(page_text(*got),
            R"({"dbid":42,"has_played":true,"count":9,"online":5,"limit":null,"friends":[)"
            R"({"dbid":2,"nick":"Late","online":false,"in_battle":false,"vehicle":null,)"
            R"("last_online":"2026-01-01T00:00:00Z","clan":null,"global_rating":null,)"
            R"("source":null,"online_changed_at":null,"since":null},)"
            R"({"dbid":1,"nick":"Early","online":true,"in_battle":true,"vehicle":{"typeCD":0,)"
            R"("name":"IS-3","nation":"","level":0,"icon_url":null},"last_online":null,)"
            R"("clan":{"abbrev":"KR","name":null},"global_rating":null,"source":null,)"
            R"("online_changed_at":null,"since":null}]})");
  const auto requests = server_.requests_to("/me/friends");
  // This must be an ASSERT: the next lines index requests[0], which is undefined behaviour on an
  // empty vector.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/me/friends");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer A1");
}

TEST_F(FriendsTest, ListAnswersThatAreNoFriendsResponseFail) {
  sign_in("A1");
  // Each pair holds a body and the start of the error it must give. A blank body fails with "json:
  // ", while text that parses but does not fit the type, such as null or a count of -1, fails with
  // "bad response: ".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},  // the reader's defaults
      {"", "json: "},
      {" \r\n", "json: "},
      {"null", "bad response: "},
      {R"({"friends": [{"dbid": 1}]})", "bad response: missing field `nick`"},
      {R"({"friends": [{"dbid": 1, "nick": "x", "vehicle": {"typeCD": 1}}]})",
       "bad response: missing field `name`"},
      {R"({"count": 1, "count": 1})", "bad response: duplicate field `count`"},
      {R"({"friends": null})", "bad response: "},
      {R"({"count": -1})", "bad response: "},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    server_.answer("GET", "/me/friends", 200, body);
    auto got = list();
    // The one case without an error text must succeed: an empty object is a valid answer in which
    // each field takes its default.
    if (error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(page_text(*got),
                R"({"dbid":0,"has_played":true,"count":0,"online":0,"limit":null,"friends":[]})");
    } else {
      ASSERT_FALSE(got.has_value());
      ASSERT_EQ(got.error().kind(), AppError::Kind::Other);
      // Only the start is compared, so a case that gives just the prefix leaves the rest of the
      // wording free.
      EXPECT_THAT(got.error().display(), StartsWith(error));
    }
  }
}

TEST_F(FriendsTest, NobodySignedInSendsNothing) {
  // A list call that did go out would find a 200 waiting here, so it could not pass for the
  // expected unauthorized error.
  server_.answer("GET", "/me/friends", 200, "{}");
  EXPECT_EQ(list().error(), AppError::unauthorized());
  EXPECT_EQ(add("Abc_1").error(), AppError::unauthorized());
  EXPECT_EQ(remove(7).error(), AppError::unauthorized());
  // With no request recorded, the three errors above come from the command itself and not from a
  // 401 of the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FriendsTest, AddSendsTheTrimmedNickAndReadsTheFriend) {
  sign_in("A1");
  // The status is 201 here and 200 in other tests; both count as success.
  server_.answer("POST", "/me/friends", 201, R"({"dbid": 77, "nick": "Abc_1"})");
  // U+00A0, U+3000, U+2028 and U+0085 are white space; tabs and spaces as well.
  auto got = add("\u00A0\u3000 \tAbc_1\u2028\u0085");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(page_text(*got),
            R"({"dbid":77,"nick":"Abc_1","online":false,"in_battle":false,"vehicle":null,)"
            R"("last_online":null,"clan":null,"global_rating":null,"source":null,)"
            R"("online_changed_at":null,"since":null})");
  const auto requests = server_.requests_to("/me/friends");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The body carries the nick alone, already trimmed, although the call was given white space on
  // both sides.
  EXPECT_EQ(requests[0].body, R"({"nick":"Abc_1"})");
  // A substring match leaves room for a parameter after the media type, such as a charset.
  EXPECT_THAT(requests[0].header("Content-Type"), HasSubstr("application/json"));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer A1");
}

TEST_F(FriendsTest, UnfitNicknamesAreRefusedBeforeAnyRequest) {
  server_.answer("POST", "/me/friends", 200, R"({"dbid": 1, "nick": "x"})");
  // The lengths 2 and 25 lie just outside the accepted range of 3 to 24. The nick of three spaces
  // is refused because trimming leaves nothing of it.
  const std::vector<std::string> refused = {
      "ab",        std::string(25, 'a'),
      "ab-c",      "ab c",
      "abв",
      "\u200Babc",  // zero-width space is not white space: it stays and is no nick letter
      "abc\uFEFF", "",
      "   ",
  };
  // The error is invalid_nick although nobody is signed in, so the nick is checked before the
  // session. The second pass shows that a session changes nothing about that.
  for (const auto& nick : refused) {
    SCOPED_TRACE(nick);
    EXPECT_EQ(add(nick).error(), AppError::validation("invalid_nick"));  // signed out
  }
  sign_in("A1");
  for (const auto& nick : refused) {
    SCOPED_TRACE(nick);
    EXPECT_EQ(add(nick).error(), AppError::validation("invalid_nick"));
  }
  // This has to stand before the loop below, whose nicks are accepted and do reach the server.
  EXPECT_TRUE(server_.requests().empty());
  // The shortest and the longest nick that pass, 3 and 24 characters.
  for (const std::string& nick : std::vector<std::string>{"abc", std::string(24, 'Z')}) {
    EXPECT_TRUE(add(nick).has_value()) << nick;
  }
}

TEST_F(FriendsTest, AddAnswersThatAreNoFriendFail) {
  sign_in("A1");
  // Adding needs a friend in the answer, so a 204 without a body fails here, while a removal
  // accepts it. An array is read by position: in "[7]" the 7 fills dbid, and nick, at index 1, is
  // missing, hence "invalid length 1".
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {204, "", "json: "},
      {200, "  ", "json: "},
      {200, R"({"dbid": 1})", "bad response: missing field `nick`"},
      {200, R"({"dbid": 1, "nick": "a"} x)", "bad response: trailing characters"},
      {200, "[7]", "bad response: invalid length 1, expected struct Friend with 11 elements"},
  };
  for (const auto& [status, body, error] : cases) {
    SCOPED_TRACE(body);
    server_.answer("POST", "/me/friends", status, body);
    auto got = add("Abc_1");
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().kind(), AppError::Kind::Other);
    EXPECT_THAT(got.error().display(), StartsWith(error));
  }
}

TEST_F(FriendsTest, ServerRefusalsReachThePageWithTheirCodes) {
  sign_in("A1");
  server_.answer("POST", "/me/friends", 409,
                 R"({"error": "already_friend", "message": "Already in your friends list"})");
  EXPECT_EQ(add("Abc_1").error(),
            AppError::api(409, "already_friend", "Already in your friends list"));
  // A new answer for the same method and path replaces the earlier one, so the next add meets the
  // 400 and not the 409.
  server_.answer("POST", "/me/friends", 400,
                 R"({"error": "self_add", "message": "You cannot add yourself"})");
  EXPECT_EQ(add("Abc_1").error(), AppError::api(400, "self_add", "You cannot add yourself"));
  server_.answer("DELETE", "/me/friends/5", 404,
                 R"({"error": "not_friend", "message": "Not in your friends list"})");
  EXPECT_EQ(remove(5).error(), AppError::api(404, "not_friend", "Not in your friends list"));
  server_.answer("GET", "/me/friends", 429, R"({"error": "slow_down", "message": "wait"})",
                 {{"Retry-After", "3"}});
  // A 429 becomes an error of its own form: the 3 comes from the Retry-After header, the code and
  // the message from the body.
  EXPECT_EQ(list().error(), AppError::rate_limited(3, "slow_down", "wait"));
  // A 401 that names bad credentials is no expired token: no refresh, no repeat.
  server_.clear_requests();
  server_.answer("GET", "/me/friends", 401, R"({"error": "invalid_credentials", "message": "no"})");
  EXPECT_EQ(list().error(), AppError::api(401, "invalid_credentials", "no"));
  // The count covers every path, so a call to the refresh endpoint would show up here as well as a
  // repeated GET.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(FriendsTest, RemoveSendsTheIdAsOnePathSegmentAndDropsTheAnswer) {
  sign_in("A1");
  // Zero, an ordinary id and the largest 64-bit value, 18446744073709551615. The last would come
  // out as a different path if the id passed through a signed or narrower type on the way.
  for (const std::uint64_t dbid : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX}) {
    const std::string path = "/me/friends/" + std::to_string(dbid);
    SCOPED_TRACE(path);
    server_.answer("DELETE", path, 204, "");
    EXPECT_TRUE(remove(dbid).has_value());
    const auto requests = server_.requests_to(path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer A1");
  }
  // A body on success is ignored too: the result has no value to put it in.
  server_.answer("DELETE", "/me/friends/8", 200, R"({"removed": true})");
  EXPECT_TRUE(remove(8).has_value());
}

TEST_F(FriendsTest, AnExpiredTokenIsRefreshedOnceAndTheSameCallRepeated) {
  sign_in("A1", "R1");
  serve_refresh("A2", "R2");
  // The handler decides by token: A2 gets the friend, anything else a 401 that names no error
  // code. So the first attempt with A1 fails, the refresh trades R1 for A2 and R2, and the second
  // attempt succeeds.
  server_.on("POST", "/me/friends",
             [](const httplib::Request& request, httplib::Response& response) {
               if (request.get_header_value("Authorization") == "Bearer A2") {
                 response.set_content(R"({"dbid": 5, "nick": "Abc_1"})", "application/json");
               } else {
                 response.status = 401;
               }
             });
  auto got = add("  Abc_1 ");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const auto attempts = server_.requests_to("/me/friends");
  ASSERT_EQ(attempts.size(), 2u);
  // Both attempts must carry the trimmed nick, so the body has to survive the first attempt for
  // the second to send it again.
  for (const auto& attempt : attempts) EXPECT_EQ(attempt.body, R"({"nick":"Abc_1"})");
  EXPECT_EQ(attempts[1].header("Authorization"), "Bearer A2");
  EXPECT_EQ(server_.requests_to("/auth/refresh").size(), 1u);
}

}  // namespace
}  // namespace krvn::commands
