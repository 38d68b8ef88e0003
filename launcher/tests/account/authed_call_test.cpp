/*
 * Checks how an authenticated call behaves when its access token is refused: one refresh, one
 * retry, and a session that is renewed, kept or dropped according to the refresh's answer. Each
 * test puts a token pair in the fake credential entry, scripts the local server or a local
 * callable to refuse it, and runs the call. It then compares the result with the requests sent,
 * the tokens in memory and in the entry, and the reported changes. Tests of shared refreshes hold
 * the refresh at the server so that the calls really overlap.
 */
#include "commands/authed_call.hpp"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "api/profile.hpp"
#include "commands/auth.hpp"
#include "logging/log_capture.hpp"

namespace krvn::account_test {
namespace {

using api::TokenPair;
using session::SessionChange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Op = platform::FakeCredentials::Op;

// kOld is what a test stores beforehand, kNew what a successful refresh hands out. Both halves
// differ, so an assertion can tell which token was sent or kept.
const TokenPair kOld{"access-old", "refresh-old"};
const TokenPair kNew{"access-new", "refresh-new"};

// Adds scripted answers for the profile and refresh endpoints to the account fixture, and ways to
// run profile calls alone or together.
class AuthedCallTest : public AccountTest {
 protected:
  // "/me" answers the profile to the new access token and 401 to every other.
  void serve_profile_for(std::string_view good_access) {
    server.on("GET", api_path("/me"),
              [good = "Bearer " + std::string(good_access)](const httplib::Request& req,
                                                            httplib::Response& res) {
                if (req.get_header_value("Authorization") == good) {
                  res.set_content(profile_body("Tanker"), "application/json");
                } else {
                  res.status = 401;
                  res.set_content(R"({"error":"token_expired"})", "application/json");
                }
              });
  }

  void serve_refresh(int status, std::string body) {
    server.answer("POST", api_path("/auth/refresh"), status, std::move(body));
  }

  // The callable takes the access token as an argument, so the same one serves both the first
  // attempt and the retry with another token.
  runtime::Task<Result<api::User>> profile_call() {
    const api::ApiClient& api = state->api;
    auto fetch = [&api](std::string access) {
      return api::api_get_profile(api, std::move(access));
    };
    co_return co_await commands::authed_call(*state, *store, std::move(fetch));
  }

  // Starts `count` profile calls while the refresh is held at the server, lets it go once every
  // first attempt has arrived, and gives the results.
  std::vector<Result<api::User>> concurrent_calls(std::size_t count) {
    // Must come before the calls start, or an early refresh could finish while later calls have
    // yet to be refused.
    server.hold(api_path("/auth/refresh"));
    std::vector<std::future<Result<api::User>>> calls;
    for (std::size_t i = 0; i < count; ++i) calls.push_back(start(profile_call()));
    EXPECT_TRUE(eventually([&] { return requests_to("/me").size() >= count; }));
    // One held refresh is enough to wait for, since the calls are expected to share it.
    EXPECT_TRUE(server.wait_held(api_path("/auth/refresh"), 1));
    server.release(api_path("/auth/refresh"));
    std::vector<Result<api::User>> results;
    for (auto& call : calls) results.push_back(call.get());
    return results;
  }

  // The Authorization headers in the order the server recorded them, which shows the token behind
  // each attempt.
  std::vector<std::string> bearers_to(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : requests_to(path)) out.push_back(r.header("Authorization"));
    return out;
  }
};

TEST_F(AuthedCallTest, TenRefusedCallsShareOneRefreshAndRetryWithTheNewToken) {
  stored_session(kOld);
  serve_profile_for(kNew.access);
  serve_refresh(200, R"({"access_token":"access-new","refresh_token":"refresh-new"})");

  for (const auto& result : concurrent_calls(10)) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->nickname, "Tanker");
  }

  const auto refreshes = requests_to("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"refresh-old"})");
  const auto bearers = bearers_to("/me");
  // Ten first attempts with the old token and ten retries with the new one.
  ASSERT_EQ(bearers.size(), 20u);
  EXPECT_EQ(std::count(bearers.begin(), bearers.end(), "Bearer access-old"), 10);
  EXPECT_EQ(std::count(bearers.begin(), bearers.end(), "Bearer access-new"), 10);
  EXPECT_EQ(store->cached_tokens(), kNew);
  EXPECT_EQ(stored_secret(), session::token_secret(kNew));
  // Ten callers, yet the renewal is reported once.
  EXPECT_THAT(seen_changes(), ElementsAre(SessionChange::Renewed));
}

TEST_F(AuthedCallTest, ARenewalIsRecognisedWhenOnlyTheAccessTokenChanged) {
  // The server keeps the refresh token: a waiter must still see the session as renewed.
  stored_session(kOld);
  serve_profile_for("access-new");
  serve_refresh(200, R"({"access_token":"access-new","refresh_token":"refresh-old"})");

  for (const auto& result : concurrent_calls(3)) ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(requests_to("/auth/refresh").size(), 1u);
  // Comparing refresh tokens alone would show no change here, and a waiting call could then ask
  // for a second refresh.
  EXPECT_EQ(store->cached_tokens(), (TokenPair{"access-new", "refresh-old"}));
}

TEST_F(AuthedCallTest, ARefusedRefreshDropsTheWholeSessionOnce) {
  logging::CaptureForTest logs;
  stored_session(kOld);
  write_user_file(profile_body("Tanker"));
  // No token in these tests matches this, so each profile request gets a 401.
  serve_profile_for("never");
  serve_refresh(401, R"({"error":"refresh_revoked"})");

  for (const auto& result : concurrent_calls(3)) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::unauthorized());
  }

  EXPECT_EQ(requests_to("/auth/refresh").size(), 1u);
  EXPECT_EQ(requests_to("/me").size(), 3u) << "no second attempt without a session";
  EXPECT_EQ(store->cached_tokens(), std::nullopt);
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(user_file()));
  EXPECT_THAT(seen_changes(), ElementsAre(SessionChange::SignedOut));
  // Counted by hand because contains would also be satisfied if each of the three callers logged
  // the drop.
  int dropped = 0;
  for (const auto& event : logs.events()) {
    if (event.message == "refresh token rejected; session dropped") {
      ++dropped;
      EXPECT_EQ(event.level, logging::Level::Info);
      EXPECT_EQ(event.target, "krvn_launcher_lib::commands::auth");
    }
  }
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(logs.contains("access token rejected; refreshing"));
}

// Only a refused refresh may end the session. Rate limits, server faults, unusable answers and a
// missing connection say nothing about the refresh token, so tokens, entry and user file must all
// survive them.
TEST_F(AuthedCallTest, ARefreshThatFailsOtherwiseKeepsTheSession) {
  struct Case {
    std::string name;
    int status;  // 0: nothing listens
    std::string body;
    std::multimap<std::string, std::string> headers;
    AppError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"rate limited",
       429,
       R"({"error":"slow_down"})",
       {{"Retry-After", "7"}},
       AppError::Kind::RateLimited},
      {"server fault", 500, "", {}, AppError::Kind::Api},
      {"no tokens", 200, R"({"ok":true})", {}, AppError::Kind::Other},
      {"offline", 0, "", {}, AppError::Kind::Network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cases share one fixture, so changes reported in an earlier case would otherwise count
      // against this one.
      std::lock_guard lock(changes_mutex);
      changes.clear();
    }
    stored_session(kOld);
    write_user_file(profile_body("Tanker"));
    if (c.status == 0) {
      // Either branch builds a new store with nothing in memory, so the call has to load the pair
      // from the credential entry.
      use_api_base("http://127.0.0.1:" + std::to_string(closed_port()));
    } else {
      use_api_base(server.base_url() + std::string(kPrefix));
      server.answer("POST", api_path("/auth/refresh"), c.status, c.body, c.headers);
    }
    // The first attempt is refused without the network, so only the refresh meets the case.
    int attempts = 0;
    auto refused = [&attempts](std::string) -> runtime::Task<Result<int>> {
      ++attempts;
      co_return std::unexpected(AppError::unauthorized());
    };
    auto result = run(commands::authed_call(*state, *store, std::move(refused)));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().display();
    if (c.status == 429) {
      // The 7 comes from the Retry-After header. The body has no message, so its error code stands
      // in both text places.
      EXPECT_EQ(result.error(), AppError::rate_limited(7, "slow_down", "slow_down"));
    }
    // Without a new token there is nothing to retry with.
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(store->cached_tokens(), kOld);
    EXPECT_EQ(stored_secret(), session::token_secret(kOld));
    EXPECT_TRUE(std::filesystem::exists(user_file()));
    EXPECT_THAT(seen_changes(), IsEmpty());
  }
}

// This 401 is about the password the player typed, not the access token. The error code in the
// body tells the two apart, and the server's message must reach the caller unchanged.
TEST_F(AuthedCallTest, InvalidCredentialsIsNeverTakenForAnExpiredToken) {
  stored_session(kOld);
  server.answer("POST", api_path("/me/password"), 401,
                R"({"error":"invalid_credentials","message":"Current password is wrong"})");
  // Scripted to succeed, so a mistaken refresh would also replace the tokens checked at the end.
  serve_refresh(200, R"({"access_token":"access-new","refresh_token":"refresh-new"})");

  auto result = run(commands::change_password(*state, *store, "wrong", "new-password-1"));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::api(401, "invalid_credentials", "Current password is wrong"));
  EXPECT_THAT(requests_to("/auth/refresh"), IsEmpty());
  EXPECT_EQ(requests_to("/me/password").size(), 1u);
  EXPECT_EQ(store->cached_tokens(), kOld);
}

TEST_F(AuthedCallTest, ARenewedPairTheStoreRefusesIsStillUsedAndKept) {
  logging::CaptureForTest logs;
  stored_session(kOld);
  serve_profile_for(kNew.access);
  serve_refresh(200, R"({"access_token":"access-new","refresh_token":"refresh-new"})");
  ASSERT_TRUE(run(store->load_tokens()));
  // Set after the old pair is in memory and in the entry; from here on, saving the renewed pair
  // fails.
  fake->fail(Op::Store, "the keyring is locked");

  auto result = run(profile_call());

  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(bearers_to("/me"),
            (std::vector<std::string>{"Bearer access-old", "Bearer access-new"}));
  EXPECT_EQ(store->cached_tokens(), kNew) << "a refresh that succeeded is not thrown away";
  // Memory and entry now differ: the running program uses the new pair while the entry still holds
  // the old one.
  EXPECT_EQ(stored_secret(), session::token_secret(kOld));
  EXPECT_TRUE(logs.contains("the keyring is locked"));
  // The failed save is logged, but neither new token may appear in any line.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("access-new"), std::string::npos) << line;
    EXPECT_EQ(line.find("refresh-new"), std::string::npos) << line;
  }
}

TEST_F(AuthedCallTest, WithoutASessionNothingIsCalled) {
  int attempts = 0;
  auto counted = [&attempts](std::string) -> runtime::Task<Result<int>> {
    ++attempts;
    co_return 1;
  };
  // Passed as a copy, so the same counter serves both calls.
  auto none = run(commands::authed_call(*state, *store, counted));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::unauthorized());

  // An entry that cannot be read is not the same as no session: the caller gets the keyring error
  // instead of unauthorized.
  fake->fail(Op::Read, "no secret service");
  auto broken = run(commands::authed_call(*state, *store, counted));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), AppError::keyring("no secret service"));
  EXPECT_EQ(attempts, 0);
}

TEST_F(AuthedCallTest, ASessionClearedBeforeTheLockEndsTheCallWithoutARefresh) {
  stored_session(kOld);
  // A refresh would succeed if it were asked for, so only the check for a remaining session keeps
  // the signed-out player from being signed in again.
  serve_refresh(200, R"({"access_token":"access-new","refresh_token":"refresh-new"})");
  session::SessionStore& session = *store;
  int attempts = 0;
  // A sign-out lands between the refused first attempt and the refresh lock.
  auto signed_out_meanwhile = [&](std::string) -> runtime::Task<Result<int>> {
    ++attempts;
    (void)co_await session.clear_session();
    co_return std::unexpected(AppError::unauthorized());
  };

  auto result = run(commands::authed_call(*state, *store, std::move(signed_out_meanwhile)));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::unauthorized());
  // The callable ran once: after the sign-out there is no token for a retry.
  EXPECT_EQ(attempts, 1);
  EXPECT_THAT(requests_to("/auth/refresh"), IsEmpty());
}

// The retry happens once. A server that refuses even the new token must not start a loop of
// refreshes, and the refusal is no reason to drop a pair that was just issued.
TEST_F(AuthedCallTest, ASecondRefusalIsTheAnswerAndTheRenewedSessionStays) {
  stored_session(kOld);
  serve_profile_for("nobody");
  serve_refresh(200, R"({"access_token":"access-new","refresh_token":"refresh-new"})");

  auto result = run(profile_call());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::unauthorized());
  EXPECT_EQ(requests_to("/auth/refresh").size(), 1u);
  // One request with the old token, one with the new.
  EXPECT_EQ(requests_to("/me").size(), 2u);
  EXPECT_EQ(store->cached_tokens(), kNew);
}

}  // namespace
}  // namespace krvn::account_test
