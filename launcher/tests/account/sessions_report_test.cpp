/*
 * Covers the session list, session revocation and the start report, mostly against a scripted HTTP
 * server. The list parser is first tested alone on JSON text, then through the command that
 * fetches it. Revocation is judged by the request target the server saw, because the session id
 * becomes part of the path. The report tests follow a client id that is kept in the settings
 * between calls, and show that a rejected report does not disturb the caller or the session.
 */
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "commands/auth.hpp"
#include "commands/auth_sessions.hpp"
#include "logging/log_capture.hpp"
#include "core/settings.hpp"
#include "shell/store.hpp"

namespace krvn::account_test {
namespace {

using ::testing::EndsWith;
using ::testing::IsEmpty;
using Op = platform::FakeCredentials::Op;

// Goes from server text through the parser and back to page JSON, so a case can compare plain
// strings, nulls and key order included.
std::string listed(const std::string& answer) {
  return common::to_json(commands::sessions_from_json(common::Json::parse(answer))).dump();
}

TEST(SessionList, ReadsEveryShapeTolerantly) {
  struct Case {
    std::string answer;
    std::string page;
  };
  // The page form of a session that has nothing but an id; the other fields turn into null or
  // false.
  const std::string a = R"({"id":"a","current":false,"ip":null,"device":null,"created_at":null,)"
                        R"("last_seen":null})";
  // A list may be bare or under "sessions" or "items", where "sessions" wins unless it is null;
  // "data" is not recognised. Inside an entry a key that is present beats its alias even when null
  // or of the wrong type: "current":"yes" gives false despite "is_current":true, and a null "id"
  // drops the entry despite "session_id". Numbers become text, 7 to "7" and 1.5 to "1.5". Array
  // elements that are not objects are skipped and the rest keep their order.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {"null", "[]"},
      {R"({"data":[{"id":"a"}]})", "[]"},
      {R"({"sessions":[{"id":"a"}],"items":[{"id":"b"}]})", "[" + a + "]"},
      {R"({"sessions":null,"items":[{"id":"a"}]})", "[" + a + "]"},
      {R"([{"sid":7,"is_current":true}])",
       R"([{"id":"7","current":true,"ip":null,"device":null,"created_at":null,"last_seen":null}])"},
      {R"([{"id":null,"session_id":"abc"}])", "[]"},
      {R"([{"id":"a","ip":null,"ip_address":"10.0.0.5"}])", "[" + a + "]"},
      {R"([{"id":"a","current":"yes","is_current":true}])", "[" + a + "]"},
      {R"([{"id":"a","created":1700000000,"updated_at":1.5,"ua":"L"}])",
       R"([{"id":"a","current":false,"ip":null,"device":"L","created_at":"1700000000",)"
       R"("last_seen":"1.5"}])"},
      {R"(["abc",{"id":"a"},5,null,{"id":"b"}])",
       "[" + a + "," + std::regex_replace(a, std::regex("\"a\""), "\"b\"") + "]"},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.answer), c.page) << c.answer;
}

class SessionsTest : public AccountTest {};

TEST_F(SessionsTest, ListsThroughTheAuthenticatedRule) {
  stored_session({"A", "R"});
  server.answer("GET", api_path("/me/sessions"), 200, R"({"items":[{"id":"s1","current":true}]})");

  auto list = run(commands::list_sessions(*state, *store));

  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "s1");
  EXPECT_TRUE((*list)[0].current);
  EXPECT_EQ(requests_to("/me/sessions")[0].header("Authorization"), "Bearer A");
}

TEST_F(SessionsTest, RefusesIdsThatNameNoSessionBeforeAnything) {
  stored_session({"A", "R"});
  // An empty id would leave the path ending at the collection, and URL rules treat "." and ".." as
  // steps within the path. Percent-encoding does not help, since a dot is an unreserved character.
  for (std::string id : {"", ".", ".."}) {
    auto result = run(commands::revoke_session(*state, *store, id));
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), AppError::validation("invalid_session_id"));
  }
  EXPECT_THAT(server.requests(), IsEmpty());
  // No credential read either, so the id is checked before the session is loaded.
  EXPECT_EQ(fake->calls(Op::Read), 0);
}

TEST_F(SessionsTest, SendsEveryOtherIdAsOneEncodedSegment) {
  struct Case {
    std::string id;
    std::string segment;
  };
  // Letters, digits and "-", ".", "_", "~" pass unchanged, and three dots are an ordinary name. A
  // slash becomes %2F, so "../admin" stays one segment. Encoding works on bytes: one Cyrillic
  // letter, D0 B6 in UTF-8, becomes %D0%B6.
  const std::vector<Case> cases = {
      {"abc-1", "abc-1"},
      {"~x_y.z", "~x_y.z"},
      {"...", "..."},
      {"a/b?c#d e%", "a%2Fb%3Fc%23d%20e%25"},
      {"../admin", "..%2Fadmin"},
      {"\xD0\xB6", "%D0%B6"},
  };
  stored_session({"A", "R"});
  for (const Case& c : cases) {
    // Forgets the previous case's request, so that exactly one is left to inspect.
    server.clear_requests();
    // Whatever the server answers, the target it saw is what counts.
    (void)run(commands::revoke_session(*state, *store, c.id));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.id;
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].target, api_path("/me/sessions/") + c.segment);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer A");
  }
}

TEST_F(SessionsTest, AnySuccessfulRevocationIsAccepted) {
  stored_session({"A", "R"});
  // An empty body is not valid JSON, yet it counts as success like the other two: the status
  // decides.
  for (const std::string& body : {std::string(), std::string("null"), std::string(R"({"ok":1})")}) {
    server.answer("DELETE", api_path("/me/sessions/s1"), 200, body);
    auto result = run(commands::revoke_session(*state, *store, "s1"));
    EXPECT_TRUE(result) << body;
  }
}

class ReportTest : public AccountTest {
 protected:
  // Opens the settings anew, so it sees what the command saved. An absent or non-text id comes
  // back as an empty string. The local store hides the fixture's session store of the same name.
  std::string settings_client_id() {
    auto store = open_settings_store();
    EXPECT_TRUE(store);
    auto value = (*store)->get("client_id");
    return value && value->is_string() ? value->get<std::string>() : "";
  }
};

TEST_F(ReportTest, SignedOutReportsWithoutAuthorizationAndKeepsItsId) {
  server.answer("POST", api_path("/telemetry/start"), 204, "");

  ASSERT_TRUE(run(commands::report_start(*state, *store)));
  ASSERT_TRUE(run(commands::report_start(*state, *store)));

  const auto sent = requests_to("/telemetry/start");
  ASSERT_EQ(sent.size(), 2u);
  // Read after the reports, because reporting is what creates the id.
  const std::string id = settings_client_id();
  // The shape of a random UUID: version digit 4, then 8, 9, a or b at the start of the fourth
  // group.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  for (const auto& request : sent) {
    EXPECT_EQ(request.body, R"({"client_id":")" + id + R"(","os":"Linux","version":"0.1.25"})");
    EXPECT_FALSE(request.has_header("Authorization"));
  }

  auto settings = open_settings_store();
  ASSERT_TRUE(settings);
  (*settings)->remove("client_id");
  // With the saved id gone, the next report makes and saves a new one, so both the settings and
  // the last body differ from before.
  ASSERT_TRUE(run(commands::report_start(*state, *store)));
  EXPECT_NE(settings_client_id(), id);
  EXPECT_NE(requests_to("/telemetry/start").back().body, sent[0].body);
}

TEST_F(ReportTest, AnExpiredTokenIsLoggedNotRefreshed) {
  logging::CaptureForTest logs;
  stored_session({"A", "R"});
  server.answer("POST", api_path("/telemetry/start"), 401, "");

  ASSERT_TRUE(run(commands::report_start(*state, *store)));

  EXPECT_EQ(requests_to("/telemetry/start")[0].header("Authorization"), "Bearer A");
  // A refresh token was at hand, so this shows that the report skips the refresh that other
  // authenticated commands make on a 401.
  EXPECT_THAT(requests_to("/auth/refresh"), IsEmpty());
  EXPECT_TRUE(logs.contains("telemetry/start failed (ignored): unauthorized"));
}

}  // namespace
}  // namespace krvn::account_test
