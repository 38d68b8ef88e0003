/*
 * Runs the token calls of the API client against a local test server and, in the last test,
 * against the built-in mock. The fixture starts the server and points `api_` at it; a test sets an
 * answer for a path, runs the call to its end with `run_task`, and then checks the result and,
 * where it matters, the request the server recorded. The answer has to be set before the call. The
 * mock keeps its sessions in a registry, so there a refresh changes what the next one returns.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/mock/registry.hpp"
#include "http_test_util.hpp"

namespace krvn::api {
namespace {

using krvn::testing::run_task;
using krvn::testing::TestServer;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Gives each test a fresh home, server, engine and client, so recorded requests do not carry over
// and a count of one is meaningful.
class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : engine_(http::Engine::create().value()) {
    // Comes before the HTTP client is built, so that the client starts with the proxy setup of the
    // test.
    krvn::testing::bypass_proxies(home_);
    api_ = ApiClient{.api_base = server_.base_url() + "/launcher/api/v1",
                     .cdn_base = server_.base_url(),
                     .http = http::HttpClient(api_http_options(), engine_),
                     .mock = false,
                     .mock_cdn = false};
  }

  // An offline client whose base leads nowhere: the mock must not send anything.
  static ApiClient mock_api() {
    return ApiClient{.api_base = "http://127.0.0.1:9",
                     .cdn_base = "http://127.0.0.1:9",
                     .http = http::HttpClient(api_http_options()),
                     .mock = true,
                     .mock_cdn = true};
  }

  // Members are built in this order and destroyed in reverse: the server exists before its address
  // is used, and the client goes away before the engine and the server.
  krvn::testing::TempHome home_;
  TestServer server_;
  std::shared_ptr<http::Engine> engine_;
  ApiClient api_;
};

TEST_F(RefreshTest, SendsTheRefreshTokenAloneAndReadsTheNewPair) {
  // The outer `access` is a decoy: the pair must come from `tokens`.
  server_.answer("POST", "/launcher/api/v1/auth/refresh", 200,
                 R"({"tokens":{"access_token":"a-2","refresh_token":"r-2"},"access":"outer"})");
  auto pair = run_task(api_refresh(api_, "r-1"));

  ASSERT_TRUE(pair.has_value()) << pair.error().display();
  EXPECT_EQ(*pair, (TokenPair{"a-2", "r-2"}));
  const auto seen = server_.requests_to("/launcher/api/v1/auth/refresh");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The refresh token travels in the body alone; an expired access token must not be sent along.
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  // Compared as JSON, so spacing does not matter but an additional member would fail.
  EXPECT_EQ(common::Json::parse(seen[0].body), common::Json({{"refresh_token", "r-1"}}));
}

// Separates three outcomes: an answer without a pair, a pair that breaks the token rules, and an
// HTTP error. The code in a 401 body decides its kind: `token_revoked` becomes unauthorized, while
// `invalid_credentials` stays an API error with its message.
TEST_F(RefreshTest, AnswersWithoutAPairAreErrors) {
  struct Case {
    int status;
    std::string body;
    AppError expected;
    bool prefix_only = false;  // the reader's own words follow
  };
  const AppError no_tokens = AppError::other("refresh response has no tokens");
  // A token of `kMaxTokenBytes` + 1, or 8193 bytes, reaches the token check and fails there. The
  // body with 10,000,000 bytes exceeds the limit of 8388608 for answers, so it ends as a network
  // error before any token is looked at.
  const std::vector<Case> cases = {
      {200, "", no_tokens},
      {200, "null", no_tokens},
      {200, R"({"message":"ok"})", no_tokens},
      {200, R"({"access_token":1,"refresh_token":"r"})", no_tokens},
      {200, R"({"access_token":"a"})", no_tokens},
      {200, "<html>", AppError::other("bad response: "), true},
      {401, R"({"error":"token_revoked"})", AppError::unauthorized()},
      {401, R"({"error":"invalid_credentials","message":"no"})",
       AppError::api(401, "invalid_credentials", "no")},
      {429, "", AppError::rate_limited(std::nullopt, "too_many_requests", "Too Many Requests")},
      {502, "", AppError::api(502, "", "Bad Gateway")},
      // Tokens that could not be sent in a header or kept are a bad answer, not a session.
      {200, R"({"access_token":"a\r\nX-Evil: 1","refresh_token":"r"})",
       AppError::other("bad response: the access token holds a byte that is not visible ASCII")},
      {200, R"({"access_token":"a","refresh_token":"r\u0000"})",
       AppError::other("bad response: the refresh token holds a byte that is not visible ASCII")},
      {200, R"({"access_token":"a b","refresh_token":"r"})",
       AppError::other("bad response: the access token holds a byte that is not visible ASCII")},
      {200, R"({"access_token":"\u00e4","refresh_token":"r"})",
       AppError::other("bad response: the access token holds a byte that is not visible ASCII")},
      {200, R"({"access_token":"","refresh_token":"r"})",
       AppError::other("bad response: the access token is empty")},
      {200,
       R"({"access_token":")" + std::string(kMaxTokenBytes + 1, 'a') + R"(","refresh_token":"r"})",
       AppError::other("bad response: the access token is longer than 8192 bytes")},
      {200, R"({"access_token":"a","refresh_token":")" + std::string(10'000'000, 'r') + R"("})",
       AppError::network(
           "error reading a body from connection: the answer is larger than 8388608 bytes")},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters, since one of the bodies has ten million.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
    server_.answer("POST", "/launcher/api/v1/auth/refresh", c.status, c.body);
    auto pair = run_task(api_refresh(api_, "r-1"));
    ASSERT_FALSE(pair.has_value());
    if (c.prefix_only) {
      EXPECT_EQ(pair.error().kind(), c.expected.kind());
      EXPECT_THAT(pair.error().display(), StartsWith(c.expected.display()));
    } else {
      EXPECT_EQ(pair.error(), c.expected) << pair.error().diagnostic();
    }
  }
}

// The accepting side of the limits: exactly 8192 bytes, with "~" and "!" as the last and first
// visible ASCII characters.
TEST_F(RefreshTest, TheLongestPlainTokensAreAccepted) {
  const std::string longest(kMaxTokenBytes, '~');
  server_.answer("POST", "/launcher/api/v1/auth/refresh", 200,
                 R"({"access_token":")" + longest + R"(","refresh_token":"!r.-_=/+"})");
  auto pair = run_task(api_refresh(api_, "r-1"));
  ASSERT_TRUE(pair.has_value()) << pair.error().display();
  EXPECT_EQ(*pair, (TokenPair{longest, "!r.-_=/+"}));
}

TEST_F(RefreshTest, GameTokenIsAskedForWithTheAccessToken) {
  server_.answer("POST", "/launcher/api/v1/me/game-token", 200,
                 R"({"login":"tanker","token":"g-1","expires_at":1700000180})");
  auto token = run_task(api_game_token(api_, "acc-1"));

  ASSERT_TRUE(token.has_value()) << token.error().display();
  // Members absent from the answer, here the last two, take their defaults instead of failing the
  // read.
  EXPECT_EQ(*token, (GameToken{"tanker", "g-1", 1700000180, "", std::nullopt}));
  const auto seen = server_.requests_to("/launcher/api/v1/me/game-token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer acc-1");
  // The request is a POST without a body; the bearer header alone tells whose token is wanted.
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(RefreshTest, MockRefreshSpendsEachTokenOnce) {
  // Declared outside the block because just the token text is needed later; the registry handle is
  // given up before the client calls begin.
  std::string refresh;
  {
    auto registry = mock::mock_registry();
    ASSERT_TRUE(registry.has_value());
    const User seed = (**registry).accounts.front().user;
    refresh = mock::mock_issue_tokens(**registry, seed).tokens.refresh;
  }
  const ApiClient api = mock_api();
  auto first = run_task(api_refresh(api, refresh));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->access, "mock-access-1");
  EXPECT_THAT(first->refresh, StartsWith("mock-refresh-1-"));
  EXPECT_NE(first->refresh, refresh);

  // The first refresh has spent this token, so using it again is unauthorized.
  EXPECT_EQ(run_task(api_refresh(api, refresh)).error(), AppError::unauthorized());
  // Has the prefix of an issued token but was not handed out, so the right form is not enough.
  EXPECT_EQ(run_task(api_refresh(api, "mock-refresh-1-999999")).error(), AppError::unauthorized());
  // The new one works, once.
  EXPECT_TRUE(run_task(api_refresh(api, first->refresh)).has_value());
}

}  // namespace
}  // namespace krvn::api
