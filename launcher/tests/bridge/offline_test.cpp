// News, status and ping against the real API client: a first launcher run reaches a local API
// and leaves its news cache; a later run whose API base has nobody behind it serves that cache
// and the offline status.
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "testing/http_server.hpp"

namespace krvn::bridge_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Out of order on purpose: the launcher sorts pinned first.
constexpr const char* kNewsAnswer = R"({"news": [
  {"id": 1, "title": "Patch notes", "body": "First paragraph.\n\nSecond one.",
   "published_at": "2026-03-01T10:00:00Z"},
  {"id": 2, "title": "Rules", "body": "Read them.", "pinned": true,
   "published_at": "2025-01-01T00:00:00Z", "image_url": "https://127.0.0.1/rules.png"}
]})";

constexpr const char* kFreshItems =
    R"([{"id":2,"tag":"ВАЖНОЕ","title":"Rules","excerpt":"Read them.","body":"Read them.",)"
    R"("body_url":null,"image_url":"https://127.0.0.1/rules.png",)"
    R"("published_at":"2025-01-01T00:00:00Z","updated_at":null,"pinned":true},)"
    R"({"id":1,"tag":"НОВОСТИ","title":"Patch notes","excerpt":"First paragraph.",)"
    R"("body":"First paragraph.\n\nSecond one.","body_url":null,"image_url":null,)"
    R"("published_at":"2026-03-01T10:00:00Z","updated_at":null,"pinned":false}])";

class OfflineBridge : public LauncherBridge {
 protected:
  ~OfflineBridge() override { stop_launcher(); }  // before the server goes

  std::string api_path(std::string_view path) const {
    return std::string(kApiPrefix) + std::string(path);
  }
  std::string unreachable_base() const {
    return api_base_of("http://127.0.0.1:" + std::to_string(closed_port()));
  }

  testing::TestServer server;
};

TEST_F(OfflineBridge, FetchNewsServesTheCacheOfAnEarlierRunWhenTheApiIsGone) {
  server.answer("GET", api_path("/news"), 200, kNewsAnswer);
  start_launcher(/*mock=*/false, api_base_of(server.base_url()));

  auto fresh = app->invoke_text("fetch_news");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(*fresh, std::string(R"({"items":)") + kFreshItems + R"(,"from_cache":false})");
  const auto asked = server.requests_to(api_path("/news"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, api_path("/news?limit=10"));
  EXPECT_FALSE(asked[0].has_header("Authorization"));

  // A new run of the launcher, offline.
  start_launcher(/*mock=*/false, unreachable_base());
  for (const Json& args : {Json::object(), Json{{"limit", 1}}}) {
    SCOPED_TRACE(args.dump());
    auto cached = app->invoke_text("fetch_news", args);
    ASSERT_TRUE(cached.has_value()) << cached.error();
    EXPECT_THAT(member_names(*cached), ElementsAre("items", "from_cache", "error"));
    const OrderedJson reply = OrderedJson::parse(*cached);
    // The stored list as it is: not cut to the count asked for.
    EXPECT_EQ(reply["items"].dump(), kFreshItems);
    EXPECT_EQ(reply["from_cache"], true);
    ASSERT_TRUE(reply["error"].is_string());
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("network error: "));
  }
}

TEST_F(OfflineBridge, FetchNewsWithoutACacheAnswersAnEmptyList) {
  start_launcher(/*mock=*/false, unreachable_base());
  auto reply = app->invoke("fetch_news");
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ((*reply)["items"], Json::array());
  EXPECT_EQ((*reply)["from_cache"], true);
  EXPECT_THAT((*reply)["error"].get<std::string>(), StartsWith("network error: "));
}

TEST_F(OfflineBridge, FetchStatusFallsBackToTheOfflineRecord) {
  // The ping target must accept connections: the test server's own port does.
  const std::string login = fmt::format("127.0.0.1:{}", server.port());
  const std::string relay = fmt::format(" 127.0.0.1:{} ", closed_port());
  server.answer("GET", api_path("/server/status"), 200,
                fmt::format(R"({{"game_available": true, "online": 7, "in_battle": 2,
                  "login_address": "{}", "client": {{"version": "0.9.22", "file_count": 3}},
                  "launcher": {{"latest": "0.1.26", "channel": "stable"}},
                  "relay": {{"name": "NL", "login_address": "{}"}}}})",
                            login, relay));
  start_launcher(/*mock=*/false, api_base_of(server.base_url()));

  const std::string relay_json =
      fmt::format(R"({{"name":"NL","login_address":"{}","voice_host":null}})", relay);
  EXPECT_EQ(app->invoke_text("fetch_status"),
            fmt::format(R"({{"online":true,"players":7,"in_battle":2,"login_address":"{}",)"
                        R"("registration_open":true,"version":"0.9.22","launcher":{{"latest":)"
                        R"("0.1.26","min_version":null,"mandatory":false,"channel":"stable"}},)"
                        R"("relay":{}}})",
                        login, relay_json));

  // The ping follows the remembered addresses: the login address, or the relay once preferred.
  auto direct = app->invoke("measure_ping");
  ASSERT_TRUE(direct.has_value()) << direct.error().dump();
  EXPECT_TRUE(direct->is_number_unsigned()) << direct->dump();
  auto settings = app->invoke("get_settings");
  ASSERT_TRUE(settings.has_value());
  (*settings)["use_relay"] = true;
  ASSERT_TRUE(app->invoke("set_settings", {{"settings", *settings}}).has_value());
  EXPECT_EQ(app->invoke("measure_ping"), Json(nullptr));  // the relay's port is closed

  // A failing status keeps what the last good one said.
  server.answer("GET", api_path("/server/status"), 503, R"({"error": "maintenance"})");
  EXPECT_EQ(app->invoke_text("fetch_status"),
            fmt::format(R"({{"online":false,"players":0,"in_battle":0,"login_address":"{}",)"
                        R"("registration_open":true,"version":null,"launcher":null,"relay":{}}})",
                        login, relay_json));

  // A new run offline from its start has nothing remembered.
  start_launcher(/*mock=*/false, unreachable_base());
  EXPECT_EQ(app->invoke_text("fetch_status"),
            R"({"online":false,"players":0,"in_battle":0,"login_address":null,)"
            R"("registration_open":true,"version":null,"launcher":null,"relay":null})");
}

}  // namespace
}  // namespace krvn::bridge_test
