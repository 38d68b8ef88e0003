/*
 * Follows sign-in and registration from the typed text to the stored session, against a scripted
 * HTTP server and a fake credential store. The input rules are tested first as plain functions,
 * then through the commands, where a refusal must come before any request. On success the tokens
 * are stored and announced as a session change, and the profile comes from the answer itself or
 * from a follow-up read of /me. The failure tests break this path at different points and check
 * which effects remain. Answers are scripted before a command runs, because it contacts the server
 * while running.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "api/profile.hpp"
#include "commands/auth.hpp"
#include "commands/auth_rules.hpp"
#include "logging/log_capture.hpp"

namespace krvn::account_test {
namespace {

using api::TokenPair;
using session::SessionChange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Op = platform::FakeCredentials::Op;

class SignInTest : public AccountTest {
 protected:
  Result<api::User> sign_in(std::string login, std::string password) {
    return run(commands::login(*state, *store, std::move(login), std::move(password)));
  }
  Result<api::User> sign_up(std::string nick, std::string login, std::string password) {
    return run(commands::register_account(*state, *store, std::move(nick), std::move(login),
                                          std::move(password)));
  }
};

TEST(InputRules, CountCharactersAndAllowOnlyTheirAlphabets) {
  struct Case {
    // All three rules share this signature, so a plain function pointer lets one table cover them.
    Result<void> (*rule)(std::string_view);
    std::string text;
    bool ok;
  };
  // Eight letters of two bytes each, 16 bytes in all. It tells a count of characters from a count
  // of bytes: the first 8 bytes hold only 4 letters and must fail the password minimum.
  const std::string cyrillic8 = "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7";
  // The rows sit on both sides of each limit: 3 to 24 characters for a nickname, 3 to 64 for a
  // login, at least 8 for a password. Three Cyrillic letters are long enough for a nickname, so it
  // is the alphabet that refuses them. A password has no such alphabet, and eight spaces are
  // accepted.
  const std::vector<Case> cases = {
      {commands::validate_nick, "ab", false},
      {commands::validate_nick, "abc", true},
      {commands::validate_nick, std::string(24, 'n'), true},
      {commands::validate_nick, std::string(25, 'n'), false},
      {commands::validate_nick, "Tank_01", true},
      {commands::validate_nick, "tank-01", false},
      {commands::validate_nick, "tank 01", false},
      {commands::validate_nick, "\xD0\xB0\xD0\xB1\xD0\xB2", false},  // three Cyrillic letters
      {commands::validate_login, "ab", false},
      {commands::validate_login, "abc", true},
      {commands::validate_login, std::string(64, 'l'), true},
      {commands::validate_login, std::string(65, 'l'), false},
      {commands::validate_login, "a_b.c-d@e+f", true},
      {commands::validate_login, "caf\xC3\xA9@x.org", false},
      {commands::validate_password, "1234567", false},
      {commands::validate_password, "12345678", true},
      {commands::validate_password, "        ", true},
      {commands::validate_password, cyrillic8, true},
      {commands::validate_password, cyrillic8.substr(0, 8), false},  // 8 bytes, 4 letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rule(c.text).has_value(), c.ok) << c.text;
  }
}

TEST_F(SignInTest, RefusedInputsSendNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // login: login, password; register: nick, login, password
    std::string code;
  };
  // Both count as white space when a login is trimmed, so a login made of nothing else is treated
  // as empty. The zero width space in a later row is not trimmed; it stays in the nickname and
  // breaks its alphabet.
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  // Rows with several bad fields fix the order of the checks. "a b" with "short" reports the
  // login, and "x", "y", "z" reports the nickname, so the order is nickname, login, password.
  const std::vector<Case> cases = {
      {"empty login", {"", "secret"}, "credentials_required"},
      {"blank login", {" \t" + nbsp + ideographic, "secret"}, "credentials_required"},
      {"empty password", {"tanker", ""}, "credentials_required"},
      {"short nick", {"ab", "tanker@example.org", "password1"}, "invalid_nick"},
      {"long nick", {std::string(25, 'n'), "tanker@example.org", "password1"}, "invalid_nick"},
      {"zero width space is no white space",
       {"\xE2\x80\x8BTanker", "tanker@example.org", "password1"},
       "invalid_nick"},
      {"bad login", {"Tanker", "ab", "password1"}, "invalid_login"},
      {"short password", {"Tanker", "tanker@example.org", "1234567"}, "invalid_password"},
      {"password then login", {"Tanker", "a b", "short"}, "invalid_login"},
      {"all wrong", {"x", "y", "z"}, "invalid_nick"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of arguments picks the command: two sign in, three register.
    auto result = c.args.size() == 2 ? sign_in(c.args[0], c.args[1])
                                     : sign_up(c.args[0], c.args[1], c.args[2]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::validation(c.code));
    EXPECT_EQ(result.error().to_page_json()["code"], c.code);
  }
  // Checked once after the loop, so a request or a store made by any of the rows shows up here.
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(fake->calls(Op::Store), 0);
}

TEST_F(SignInTest, SendsTheTrimmedLoginAndTheUntouchedPasswordAndKeepsTheAnswersProfile) {
  logging::CaptureForTest logs;
  server.answer("POST", api_path("/auth/login"), 200,
                R"({"tokens":{"access_token":"A","refresh_token":"R"},"user":)" +
                    profile_body("Tanker") + "}");

  // The login is wrapped in a tab, a space and a no-break space, which must go. The password's
  // outer spaces are part of the password and must survive.
  auto user = sign_in("\t tanker@example.org\xC2\xA0", "  p w  ");

  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->nickname, "Tanker");
  const auto sent = requests_to("/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"login":"tanker@example.org","password":"  p w  "})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  // The answer already carried the profile, so a second request would be wasted.
  EXPECT_THAT(requests_to("/me"), IsEmpty());
  // The saved form uses its own short keys, whatever names the server gave the tokens.
  EXPECT_EQ(stored_secret(), R"({"access":"A","refresh":"R"})");
  EXPECT_EQ(store->cached_tokens(), (TokenPair{"A", "R"}));
  EXPECT_EQ(user_file_text(), api::user_text(*user));
  EXPECT_THAT(seen_changes(), ElementsAre(SessionChange::SignedIn));
  EXPECT_TRUE(logs.contains("logged in as Tanker"));
}

TEST_F(SignInTest, FetchesTheProfileWithTheNewTokenWhenTheAnswerHasNone) {
  server.answer("POST", api_path("/auth/login"), 200, R"({"access":"A","refresh":"R"})");
  server.answer("GET", api_path("/me"), 200, profile_body("Tanker"));

  auto user = sign_in("tanker", "secret");

  ASSERT_TRUE(user) << user.error().display();
  const auto me = requests_to("/me");
  ASSERT_EQ(me.size(), 1u);
  // The new token has to be in use before the profile is read, although sign-in has not finished
  // yet.
  EXPECT_EQ(me[0].header("Authorization"), "Bearer A");
}

TEST_F(SignInTest, AFailedProfileStepLeavesNoOtherAccountsProfileBehind) {
  // A leftover profile with id 99. If it outlived the failed read below, the new session would be
  // paired with another account's profile.
  write_user_file(profile_body("SomeoneElse", 99));
  server.answer("POST", api_path("/auth/login"), 200, R"({"access":"A","refresh":"R"})");
  server.answer("GET", api_path("/me"), 500, R"({"error":"db","message":"down"})");

  auto user = sign_in("tanker", "secret");

  ASSERT_FALSE(user);
  // The command reports the profile error even though the sign-in itself took effect, so an error
  // here does not mean signed out.
  EXPECT_EQ(user.error(), AppError::api(500, "db", "down"));
  EXPECT_FALSE(std::filesystem::exists(user_file()));
  EXPECT_EQ(stored_secret(), R"({"access":"A","refresh":"R"})") << "the new session stays";
  EXPECT_THAT(seen_changes(), ElementsAre(SessionChange::SignedIn)) << "the voice engine follows";
}

TEST_F(SignInTest, ServerRefusalsAndBrokenAnswersChangeNothing) {
  struct Case {
    int status;
    std::string body;
    AppError expected;
  };
  // Two 401 answers differ: invalid_credentials keeps its code and message, while "expired"
  // becomes the general unauthorized error. The raw literal leaves \r\n for the JSON parser, so
  // the token really contains a line break, which could split a header. 8193 is one byte over the
  // token limit. Ten million bytes exceed the 8388608 allowed for an answer, so that row ends as a
  // network error before the token is looked at.
  const std::vector<Case> cases = {
      {401, R"({"error":"invalid_credentials","message":"Wrong"})",
       AppError::api(401, "invalid_credentials", "Wrong")},
      {401, R"({"error":"expired"})", AppError::unauthorized()},
      {200, R"({"user":{"nickname":"Tanker"}})", AppError::other("auth response has no tokens")},
      {200, R"({"access":"A\r\nSet-Cookie: x","refresh":"R"})",
       AppError::other("bad response: the access token holds a byte that is not visible ASCII")},
      {200, R"({"access":"A","refresh":")" + std::string(8193, 'R') + R"("})",
       AppError::other("bad response: the refresh token is longer than 8192 bytes")},
      {200, R"({"access":")" + std::string(10'000'000, 'A') + R"(","refresh":"R"})",
       AppError::network(
           "error reading a body from connection: the answer is larger than 8388608 bytes")},
  };
  for (const Case& c : cases) {
    server.answer("POST", api_path("/auth/login"), c.status, c.body);
    auto user = sign_in("tanker", "secret");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), c.expected);
  }
  // Covers all rows together: a token pair must pass its checks before it is saved or announced.
  EXPECT_EQ(fake->calls(Op::Store), 0);
  EXPECT_THAT(seen_changes(), IsEmpty());
}

TEST_F(SignInTest, ARefusedCredentialStoreStopsBeforeTheProfile) {
  server.answer("POST", api_path("/auth/login"), 200, R"({"access":"A","refresh":"R"})");
  // The server has already accepted the login here; only saving the tokens fails.
  fake->fail(Op::Store, "keyring locked");

  auto user = sign_in("tanker", "secret");

  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), AppError::keyring("keyring locked"));
  EXPECT_THAT(requests_to("/me"), IsEmpty());
  // The cache stays empty too, so the session is not used from memory when it could not be saved.
  EXPECT_EQ(store->cached_tokens(), std::nullopt);
  EXPECT_THAT(seen_changes(), IsEmpty());
}

TEST_F(SignInTest, RegistrationSendsTrimmedNamesInOrderAndSignsIn) {
  logging::CaptureForTest logs;
  server.answer("POST", api_path("/auth/register"), 201,
                R"({"access_token":"A","refresh_token":"R"})");
  server.answer("GET", api_path("/me"), 200, profile_body("New_Tanker"));

  // E2 80 A8 is the Unicode line separator, trimmed like other white space. The password keeps its
  // outer spaces, and they reach the server.
  auto user = sign_up("  New_Tanker\xE2\x80\xA8", "\tnew@example.org", " eight ch ");

  ASSERT_TRUE(user) << user.error().display();
  const auto sent = requests_to("/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  // An exact text match, so the order of the keys counts: login, password, nick.
  EXPECT_EQ(sent[0].body,
            R"({"login":"new@example.org","password":" eight ch ","nick":"New_Tanker"})");
  // The answer held tokens but no profile, so registration falls back to /me just as sign-in does.
  EXPECT_EQ(requests_to("/me").size(), 1u);
  EXPECT_EQ(user_file_text(), api::user_text(*user));
  EXPECT_THAT(seen_changes(), ElementsAre(SessionChange::SignedIn));
  EXPECT_TRUE(logs.contains("registered as New_Tanker"));
}

}  // namespace
}  // namespace krvn::account_test
