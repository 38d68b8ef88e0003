/*
 * Runs the sign-out, profile and password commands against a local test server, a fake credential
 * store and the cached user file, then checks what was sent, stored and reported. Most tests store
 * a session with access token A and refresh token R, script the server's answers, run one command,
 * and look at the result and the traces it left. The session lives in several places at once, the
 * stored secret, the tokens cached in memory and the profile file, so the checks cover them
 * separately. Answers must be scripted before the command runs, because the request is made inside
 * it.
 */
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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Op = platform::FakeCredentials::Op;

// Compares the serialized text rather than the fields, so the member order and an explicit null
// are part of what is checked.
std::string me_text(const commands::MeResponse& me) {
  return commands::me_response_json(me).dump();
}

class SignOutTest : public AccountTest {};

TEST_F(SignOutTest, TellsTheServerByteExactlyAndClearsEverything) {
  struct Case {
    bool all;
    std::string body;
  };
  // The refresh token travels in the body and the access token in the header. The two rounds
  // differ only in the flag, which must appear in the body unchanged.
  for (const Case& c : {Case{false, R"({"all":false,"refresh_token":"R"})"},
                        Case{true, R"({"all":true,"refresh_token":"R"})"}}) {
    logging::CaptureForTest logs;
    // Without this the second round would find two logout requests and fail the size check.
    server.clear_requests();
    stored_session({"A", "R"});
    write_user_file(profile_body("Tanker"));
    server.answer("POST", api_path("/auth/logout"), 204, "");
    {
      // The list is guarded by its own mutex. Clearing it after the set-up leaves only what logout
      // itself reports, and the exact ElementsAre below would otherwise see the first round's
      // SignedOut again in the second.
      std::lock_guard lock(changes_mutex);
      changes.clear();
    }

    auto result = run(commands::logout(*state, *store, c.all));

    ASSERT_TRUE(result) << result.error().display();
    const auto sent = requests_to("/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer A");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The stored secret, the cached tokens and the profile file are separate copies of the
    // session, so clearing one says nothing about the others.
    EXPECT_EQ(stored_secret(), std::nullopt);
    EXPECT_EQ(store->cached_tokens(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(user_file()));
    EXPECT_THAT(seen_changes(), ElementsAre(SessionChange::SignedOut));
    EXPECT_TRUE(logs.contains(c.all ? "logged out (all = true)" : "logged out (all = false)"));
  }
}

TEST_F(SignOutTest, AServerThatRefusesOrIsAbsentIsLoggedAndIgnored) {
  // 0 is not an HTTP status here: it selects a closed port, so the request fails without any
  // answer.
  for (int status : {401, 500, 0}) {
    SCOPED_TRACE(status);
    logging::CaptureForTest logs;
    stored_session({"A", "R"});
    if (status == 0) {
      use_api_base("http://127.0.0.1:" + std::to_string(closed_port()));
    } else {
      // Set on each answered round, so the cases do not depend on the one with the closed port
      // coming last.
      use_api_base(server.base_url() + std::string(kPrefix));
      server.answer("POST", api_path("/auth/logout"), status, R"({"error":"x"})");
    }

    auto result = run(commands::logout(*state, *store, false));

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(logs.contains("server logout failed (ignored): "));
    EXPECT_EQ(stored_secret(), std::nullopt);
  }
  // Requests are not cleared between rounds, so this covers all three, including the 401, which in
  // get_me does lead to a refresh.
  EXPECT_THAT(requests_to("/auth/refresh"), IsEmpty()) << "no refresh on sign-out";
}

TEST_F(SignOutTest, WithoutASessionNothingIsSent) {
  auto result = run(commands::logout(*state, *store, true));
  ASSERT_TRUE(result);
  // With no session stored there is no token to revoke, so sign-out succeeds without contacting
  // the server.
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(SignOutTest, AnEntryThatCannotBeDeletedIsReportedAndNotReadBack) {
  stored_session({"A", "R"});
  write_user_file(profile_body("Tanker"));
  server.answer("POST", api_path("/auth/logout"), 204, "");
  // The server accepts the logout, so the failure that reaches the caller can come only from
  // removing the stored entry.
  fake->fail(Op::Remove, "keyring locked");

  auto result = run(commands::logout(*state, *store, false));

  ASSERT_FALSE(result) << "a sign-out never looks successful while the session survives";
  EXPECT_EQ(result.error(), AppError::keyring("keyring locked"));
  // The tokens in memory and the profile file are dropped even though the command as a whole
  // fails.
  EXPECT_EQ(store->cached_tokens(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(user_file()));
  // The entry could not be removed, so a plain read of the credential store would bring the old
  // session back. Loading must succeed and answer nothing instead.
  auto again = run(store->load_tokens());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

class GetMeTest : public AccountTest {};

TEST_F(GetMeTest, AnswersTheFreshProfileAndCachesIt) {
  stored_session({"A", "R"});
  server.answer("GET", api_path("/me"), 200, profile_body("Tanker"));

  auto me = run(commands::get_me(*state, *store));

  ASSERT_TRUE(me) << me.error().display();
  ASSERT_TRUE(me->user);
  EXPECT_EQ(me->user->nickname, "Tanker");
  EXPECT_FALSE(me->offline);
  // The file holds the text made from the parsed user, not the server's body copied as it came.
  EXPECT_EQ(user_file_text(), api::user_text(*me->user));
  EXPECT_THAT(me_text(*me), StartsWith(R"({"user":{"id":7,)"));
  EXPECT_THAT(me_text(*me), HasSubstr(R"(},"offline":false})"));
}

// A sign-out and a sign-in as another account while the profile request is out: the answer
// belongs to the old account and must not become the new one's cached profile.
TEST_F(GetMeTest, AProfileFetchedBeforeAnAccountChangeIsNotCached) {
  stored_session({"A", "R"});
  // The handler runs while get_me is still waiting for its answer, which puts the account change
  // exactly between sending the request and handling the profile.
  server.on("GET", api_path("/me"), [this](const httplib::Request&, httplib::Response& res) {
    // Clearing first makes this a new session. Saving other tokens alone could look like a
    // renewal, which the next test expects to keep the profile.
    ASSERT_TRUE(run(store->clear_session()));
    ASSERT_TRUE(run(store->save_tokens({"B", "RB"})));
    res.set_content(profile_body("OldAccount"), "application/json");
  });

  auto me = run(commands::get_me(*state, *store));

  ASSERT_TRUE(me) << me.error().display();
  // The late answer must leave the new account's tokens in place. The call itself still succeeds;
  // only the caching is skipped.
  EXPECT_EQ(store->cached_tokens(), (TokenPair{"B", "RB"}));
  EXPECT_EQ(user_file_text(), std::nullopt) << "the old account's profile was cached";
  EXPECT_EQ(store->saved_login(), std::nullopt);
}

// A renewal on the way is the same session: the profile fetched with the renewed token is kept.
TEST_F(GetMeTest, AProfileFetchedAfterARenewalIsCached) {
  stored_session({"A", "R"});
  // The first request carries A and gets 401, the refresh hands out A2, and the repeat with A2
  // gets the profile.
  server.on("GET", api_path("/me"), [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer A2") {
      res.status = 401;
      return;
    }
    res.set_content(profile_body("Tanker"), "application/json");
  });
  server.answer("POST", api_path("/auth/refresh"), 200, R"({"access":"A2","refresh":"R2"})");

  auto me = run(commands::get_me(*state, *store));

  ASSERT_TRUE(me) << me.error().display();
  ASSERT_TRUE(me->user);
  EXPECT_EQ(user_file_text(), api::user_text(*me->user));
}

TEST_F(GetMeTest, OfflineAnswersTheCachedProfile) {
  stored_session({"A", "R"});
  const api::User cached = *api::profile_from_json(common::Json::parse(profile_body("Cached")));
  // Loads the session first, so the store already holds its tokens when the profile is saved.
  ASSERT_TRUE(run(store->load_tokens()));
  store->save_user(cached);
  use_api_base("http://127.0.0.1:" + std::to_string(closed_port()));
  // Capturing starts after the set-up, so the count below concerns get_me alone.
  logging::CaptureForTest logs;

  auto me = run(commands::get_me(*state, *store));

  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->user, cached);
  EXPECT_TRUE(me->offline);
  int warnings = 0;
  for (const auto& event : logs.events()) {
    // Matches on the short prefix and then checks the longer one, so a warning with another cause
    // is still counted and fails with its text shown.
    if (event.message.starts_with("get_me offline: ")) {
      ++warnings;
      EXPECT_EQ(event.level, logging::Level::Warn);
      EXPECT_THAT(event.message, StartsWith("get_me offline: network error: "));
    }
  }
  EXPECT_EQ(warnings, 1);

  // Being offline with nothing cached is still a successful answer: the user is null and the
  // offline flag tells this apart from being signed out.
  std::filesystem::remove(user_file());
  auto empty = run(commands::get_me(*state, *store));
  ASSERT_TRUE(empty);
  EXPECT_EQ(me_text(*empty), R"({"user":null,"offline":true})");
}

TEST_F(GetMeTest, AServerFaultIsTheAnswerAndTheCacheIsLeftAlone) {
  stored_session({"A", "R"});
  write_user_file(profile_body("Cached"));
  const auto before = user_file_text();
  // A 500 means the server was reached, so this is not the offline case: the error is returned and
  // the cached profile is not offered in its place. The body is empty, so the message is the
  // status's reason phrase.
  server.answer("GET", api_path("/me"), 500, "");

  auto me = run(commands::get_me(*state, *store));

  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(), AppError::api(500, "", "Internal Server Error"));
  EXPECT_EQ(user_file_text(), before);
}

TEST_F(GetMeTest, NoSessionOrARefusedOneAnswersNobody) {
  auto none = run(commands::get_me(*state, *store));
  ASSERT_TRUE(none);
  EXPECT_EQ(me_text(*none), R"({"user":null,"offline":false})");
  EXPECT_THAT(server.requests(), IsEmpty());

  // The profile request and then the refresh are both refused, which ends the session: the secret
  // and the cached profile go, and the answer is the same text as with no session at all.
  stored_session({"A", "R"});
  write_user_file(profile_body("Tanker"));
  server.answer("GET", api_path("/me"), 401, "");
  server.answer("POST", api_path("/auth/refresh"), 401, "");
  auto refused = run(commands::get_me(*state, *store));
  ASSERT_TRUE(refused);
  EXPECT_EQ(me_text(*refused), R"({"user":null,"offline":false})");
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(user_file()));
}

class PasswordTest : public AccountTest {};

TEST_F(PasswordTest, AShortNewPasswordTouchesNothing) {
  stored_session({"A", "R"});
  // The new password is four Cyrillic letters of two bytes each. It is refused as too short
  // although it takes eight bytes.
  auto result =
      run(commands::change_password(*state, *store, "old", "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::validation("invalid_password"));
  // The length is checked before the credential store is read, so a refused password costs neither
  // a keyring access nor a request.
  EXPECT_EQ(fake->calls(Op::Read), 0);
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(PasswordTest, TheRepeatAfterARefreshSendsTheSameTexts) {
  stored_session({"A", "R"});
  server.on("POST", api_path("/me/password"),
            [](const httplib::Request& req, httplib::Response& res) {
              // Refuses the original token A and accepts only the renewed one, which forces one
              // refresh and one repeat.
              res.status = req.get_header_value("Authorization") == "Bearer A2" ? 204 : 401;
            });
  server.answer("POST", api_path("/auth/refresh"), 200, R"({"access":"A2","refresh":"R2"})");

  // An empty current password and the spaces around the new one must reach the server as typed;
  // trimming would change the password the user chose.
  auto result = run(commands::change_password(*state, *store, "", " new pass "));

  ASSERT_TRUE(result) << result.error().display();
  const auto sent = requests_to("/me/password");
  // One request was refused with A and one accepted with A2. Both must carry the same body, so the
  // texts have to outlive the first attempt.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.body, R"({"current_password":"","new_password":" new pass "})");
  }
  EXPECT_EQ(store->cached_tokens(), (TokenPair{"A2", "R2"}));
}

}  // namespace
}  // namespace krvn::account_test
