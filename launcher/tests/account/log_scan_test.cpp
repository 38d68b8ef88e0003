/*
 * Runs one account session from sign-in to logout with trace logging captured, then searches the
 * captured events for the tokens and passwords used on the way. The scripted server accepts the
 * first access token once and then rejects it, which forces a refresh and brings a second token
 * pair into play. Capture has to start before the first command, or the sign-in would escape the
 * search. A separate test checks that the account command table and the dispatcher agree.
 */
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "commands/auth.hpp"
#include "commands/table.hpp"
#include "core/dispatcher_args.hpp"
#include "logging/log_capture.hpp"

namespace krvn::account_test {
namespace {

class LogScanTest : public AccountTest {};

TEST_F(LogScanTest, AWholeSessionLogsNoTokenAndNoPassword) {
  const std::vector<std::string> secrets = {"tok-access-9f3a7c", "tok-refresh-51be2d",
                                            "tok-access-e4c0aa", "tok-refresh-77d1b9",
                                            "pw-Secret-8841",    "pw-Newer-5520"};
  logging::CaptureForTest logs("trace");
  server.answer("POST", api_path("/auth/login"), 200,
                R"({"access_token":"tok-access-9f3a7c","refresh_token":"tok-refresh-51be2d"})");
  // The handler keeps its own reference, so the counter lives as long as the server may call it.
  // It is atomic because the HTTP server runs handlers on its own threads.
  auto profile_reads = std::make_shared<std::atomic<int>>(0);
  // The first profile read belongs to the sign-in; afterwards the first access token expired.
  server.on("GET", api_path("/me"),
            [profile_reads](const httplib::Request& req, httplib::Response& res) {
              const std::string bearer = req.get_header_value("Authorization");
              // The bearer test comes first, so requests with the new token never touch the
              // counter. With the old token the first read sees 0 and gets the profile, the next
              // sees 1 and gets 401.
              if (bearer == "Bearer tok-access-e4c0aa" || profile_reads->fetch_add(1) == 0) {
                res.set_content(profile_body("Tanker"), "application/json");
              } else {
                res.status = 401;
              }
            });
  server.answer("POST", api_path("/auth/refresh"), 200,
                R"({"access_token":"tok-access-e4c0aa","refresh_token":"tok-refresh-77d1b9"})");
  server.answer("POST", api_path("/me/password"), 204, "");
  // A failing logout also puts the error path's log output under the search.
  server.answer("POST", api_path("/auth/logout"), 500, R"({"error":"down"})");

  ASSERT_TRUE(run(commands::login(*state, *store, "tanker", "pw-Secret-8841")));
  auto me = run(commands::get_me(*state, *store));
  ASSERT_TRUE(me && me->user) << (me ? "no user" : me.error().display());
  ASSERT_TRUE(run(commands::change_password(*state, *store, "pw-Secret-8841", "pw-Newer-5520")));
  ASSERT_TRUE(run(commands::logout(*state, *store, false)));

  // Without a refresh the second token pair would never reach the client, and searching for it
  // would prove nothing.
  ASSERT_EQ(requests_to("/auth/refresh").size(), 1u) << "the refresh happened";
  // These lines show that the capture works; an empty log would pass the search below.
  EXPECT_TRUE(logs.contains("logged in as Tanker"));
  EXPECT_TRUE(logs.contains("access token rejected; refreshing"));
  EXPECT_TRUE(logs.contains("server logout failed (ignored): "));
  EXPECT_TRUE(logs.contains("logged out (all = false)"));
  for (const auto& event : logs.events()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(event.line.find(secret), std::string::npos) << event.line;
      for (const auto& field : event.fields) {
        EXPECT_EQ(field.value.find(secret), std::string::npos) << event.line;
      }
    }
  }
}

TEST(AccountTable, EveryCommandIsAnAsynchronousDispatcherCommand) {
  std::vector<std::string_view> names;
  for (const auto& command : commands::account_commands()) {
    const dispatch::CommandInfo* info = dispatch::find_command(command.name);
    ASSERT_NE(info, nullptr) << command.name;
    EXPECT_EQ(info->runs, dispatch::Runs::Async) << command.name;
    names.push_back(command.name);
  }
  // Order is free, but an absent, extra or repeated name fails.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("login", "register", "logout", "get_me",
                                                     "change_password", "list_sessions",
                                                     "revoke_session", "report_start"));
}

}  // namespace
}  // namespace krvn::account_test
