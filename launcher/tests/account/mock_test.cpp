// The offline branches of the account commands (MOCK_API): the process-wide mock registry in
// place of the web API, nothing sent anywhere.
#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "api/mock/registry.hpp"
#include "api/mock/sample_data.hpp"
#include "api/voice_token.hpp"
#include "commands/auth.hpp"
#include "commands/auth_sessions.hpp"
#include "common/text.hpp"
#include "logging/log_capture.hpp"

namespace krvn::account_test {
namespace {

using api::TokenPair;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Owned strings, so that a test can append to them and hand them to the by-value helpers.
const std::string kSampleLogin(api::mock::kSampleLogin);
const std::string kSamplePassword(api::mock::kSamplePassword);

// The registry lives for the whole test process: every test registers names of its own.
std::string unique_name(std::string_view stem) {
  // The increment comes before the read, so the first name in the process ends in 1. Being static,
  // the counter runs on across tests, which keeps a later test from colliding with an account that
  // an earlier one left in the registry.
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(++counter);
}

// Builds the base fixture in mock mode and adds one check after each test: the real test server
// must have received no request. A command that bypasses the registry therefore fails its test
// even when its result looks right.
class MockAccountTest : public AccountTest {
 protected:
  MockAccountTest() : AccountTest(/*mock=*/true) {}

  Result<api::User> sign_in(std::string login, std::string password) {
    return run(commands::login(*state, *store, std::move(login), std::move(password)));
  }
  Result<api::User> sign_up(std::string nick, std::string login, std::string password) {
    return run(commands::register_account(*state, *store, std::move(nick), std::move(login),
                                          std::move(password)));
  }

  void TearDown() override {
    EXPECT_THAT(server.requests(), IsEmpty()) << "the mock sends nothing";
  }
};

TEST_F(MockAccountTest, TheSampleAccountSignsInByNicknameInAnyCase) {
  // The padding and the swapped case are both in the login, so this passes only if the name is
  // trimmed and compared without regard to case. The password is given exactly.
  auto user = sign_in("  cOMMANDER\t", kSamplePassword);
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->nickname, "Commander");
  EXPECT_EQ(user->id, 1u);
  const auto pair = store->cached_tokens();
  ASSERT_TRUE(pair);
  // The access token is built from the account id, here 1, so it is the same at each sign-in. The
  // refresh token carries a further part that varies, which is why only its start is compared.
  EXPECT_EQ(pair->access, "mock-access-1");
  EXPECT_THAT(pair->refresh, StartsWith("mock-refresh-1-"));

  auto by_login = sign_in(kSampleLogin, kSamplePassword);
  EXPECT_TRUE(by_login) << by_login.error().display();

  auto wrong = sign_in("Commander", kSamplePassword + "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), AppError::api(401, "invalid_credentials", "Invalid login or password"));
}

TEST_F(MockAccountTest, RegistrationRefusesTakenNamesAndThenSignsIn) {
  const std::string nick = unique_name("Mocker_");
  const std::string login = nick + "@example.org";
  auto user = sign_up(nick, login, "password-1");
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->nickname, nick);
  EXPECT_EQ(user->login, login);
  EXPECT_EQ(user->dbid, 0u);
  // The id is assigned by the registry, so the expected token is derived from the answer, not
  // written out.
  EXPECT_EQ(store->cached_tokens()->access, "mock-access-" + std::to_string(user->id));

  struct Case {
    std::string nick;
    std::string login;
    AppError expected;
  };
  const AppError nick_taken = AppError::api(409, "nick_taken", "Nickname already taken");
  const AppError login_taken = AppError::api(409, "login_taken", "Login already registered");
  // Lower-casing the names shows that the comparison ignores case. The first row takes only the
  // nickname, the third only the login. The second takes both and expects nick_taken, which fixes
  // the nickname check as the earlier one.
  const std::vector<Case> cases = {
      {common::ascii_lower(nick), unique_name("other") + "@example.org", nick_taken},
      {common::ascii_lower(nick), login, nick_taken},
      {unique_name("Other_"), common::ascii_lower(login), login_taken},
  };
  for (const Case& c : cases) {
    auto refused = sign_up(c.nick, c.login, "password-1");
    ASSERT_FALSE(refused) << c.nick;
    EXPECT_EQ(refused.error(), c.expected) << c.nick;
  }

  std::string upper = login;
  // std::toupper is undefined for negative values, and char may be signed, hence the detour
  // through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto again = sign_in(upper, "password-1");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->id, user->id);
}

TEST_F(MockAccountTest, ProfileSessionsAndVoiceTokenAnswerForAMockToken) {
  ASSERT_TRUE(sign_in("Commander", kSamplePassword));

  auto me = run(commands::get_me(*state, *store));
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->user->nickname, "Commander");
  EXPECT_FALSE(me->offline);

  auto sessions = run(commands::list_sessions(*state, *store));
  ASSERT_TRUE(sessions) << sessions.error().display();
  // The bytes C2 B7 are a middle dot in UTF-8. The quotes belong to the value, so it can be
  // spliced into the expected JSON as it is.
  const std::string device = "\"Windows \xC2\xB7 Launcher 0.1.0\"";
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(common::to_json(*sessions).dump(),
            R"([{"id":"1","current":true,"ip":"192.168.0.10","device":)" + device +
                R"(,"created_at":"2026-09-16T10:00:00Z","last_seen":"2026-09-16T11:00:00Z"},)"
                R"({"id":"2","current":false,"ip":"10.0.0.5","device":)" +
                device +
                R"(,"created_at":"2026-09-01T18:00:00Z","last_seen":"2026-09-02T09:30:00Z"}])");
  // The mock accepts the revocation but leaves its session list alone, so the count stays at 2.
  EXPECT_TRUE(run(commands::revoke_session(*state, *store, "2")));
  EXPECT_EQ(run(commands::list_sessions(*state, *store))->size(), 2u);

  // A token the mock knows gets as far as the 503, while an unknown one is turned away as
  // unauthorized. The token is therefore checked before the voice answer is given.
  auto voice = run(api::api_voice_token(state->api, "mock-access-1"));
  ASSERT_FALSE(voice);
  EXPECT_EQ(voice.error(),
            AppError::api(503, "voice_disabled", "voice is not available in mock mode"));
  auto stranger = run(api::api_voice_token(state->api, "real-token"));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), AppError::unauthorized());
}

TEST_F(MockAccountTest, AnUnknownAccessTokenIsRefreshedThroughTheMock) {
  ASSERT_TRUE(sign_in("Commander", kSamplePassword));
  const std::string refresh = store->cached_tokens()->refresh;
  // A session whose access token the mock does not know, with a refresh token it issued.
  stored_session({"mock-access-999999", refresh});
  // The base address changes but mock mode stays on, so the calls below still go to the registry.
  use_api_base("http://127.0.0.1:9", /*mock=*/true);

  // The unknown access token is rejected, the stored refresh token is exchanged for a new pair,
  // and the read is repeated with it. The caller sees only the final success.
  auto me = run(commands::get_me(*state, *store));
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->user->nickname, "Commander");
  // The refreshed access token is again the one derived from id 1; the refresh token has to
  // differ, because the old one was used up.
  EXPECT_EQ(store->cached_tokens()->access, "mock-access-1");
  EXPECT_NE(store->cached_tokens()->refresh, refresh) << "each mock refresh token works once";
}

TEST_F(MockAccountTest, PasswordChangeChecksTheCurrentPassword) {
  const std::string nick = unique_name("Changer_");
  ASSERT_TRUE(sign_up(nick, nick + "@example.org", "Password-1"));

  // Differs from the real password only in the case of its first letter: names ignore case,
  // passwords do not.
  auto lower = run(commands::change_password(*state, *store, "password-1", "Password-2"));
  const AppError wrong = AppError::api(401, "invalid_credentials", "Current password is wrong");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), wrong);
  EXPECT_TRUE(run(commands::change_password(*state, *store, "Password-1", "Password-2")));
  // The password that was right one call earlier must now fail, which shows that the change
  // replaced it and did not just add another.
  auto old = run(commands::change_password(*state, *store, "Password-1", "Password-3"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), wrong);
  EXPECT_TRUE(sign_in(nick, "Password-2"));
  EXPECT_TRUE(store->cached_tokens());
}

TEST_F(MockAccountTest, SignOutForgetsEveryRefreshTokenOfTheAccount) {
  const std::string nick = unique_name("Leaver_");
  ASSERT_TRUE(sign_up(nick, nick + "@example.org", "password-1"));
  const std::string first = store->cached_tokens()->refresh;
  ASSERT_TRUE(sign_in(nick, "password-1"));
  // A copy taken before logout, since the store no longer holds the pair afterwards.
  const TokenPair second = *store->cached_tokens();

  // Even with the flag set to false, both sign-ins lose their refresh tokens, not just the current
  // one.
  ASSERT_TRUE(run(commands::logout(*state, *store, false)));

  EXPECT_EQ(api::mock::mock_refresh(first).error(), AppError::unauthorized());
  EXPECT_EQ(api::mock::mock_refresh(second.refresh).error(), AppError::unauthorized());
  EXPECT_TRUE(api::mock::mock_account_for_token(second.access)) << "access tokens keep working";
  EXPECT_EQ(stored_secret(), std::nullopt);
}

TEST_F(MockAccountTest, StartReportSendsNothing) {
  logging::CaptureForTest logs;
  ASSERT_TRUE(sign_in("Commander", kSamplePassword));
  ASSERT_TRUE(run(commands::report_start(*state, *store)));
  // A failed report is logged and still returns success, so the result above cannot reveal a
  // failure. The absence of this message can.
  EXPECT_FALSE(logs.contains("telemetry/start failed"));
}

}  // namespace
}  // namespace krvn::account_test
