// News, server status and ping as the page gets them while the launcher runs on its offline
// mock (MOCK_API=1): nothing leaves the process.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "build_config.hpp"

namespace krvn::bridge_test {
namespace {

using ::testing::ElementsAre;

// Counts whole seconds, with any fraction dropped, as an unsigned number, so the status test can
// apply the same remainders to it as the mock's counts follow.
std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Binary mode keeps every byte as stored, which the exact comparison with the news cache needs. A
// file that cannot be opened gives an empty string, so a missing cache shows up as a failed
// comparison and not as an exception.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The order counts: the test compares this list with the keys of each item as a whole vector, so a
// moved, missing or extra member fails.
const std::vector<std::string> kNewsItemMembers = {
    "id",       "tag",       "title",        "excerpt",    "body",
    "body_url", "image_url", "published_at", "updated_at", "pinned"};

// Each test gets its own launcher, started in SetUp and ended by the base class destructor.
class MockBridge : public LauncherBridge {
 protected:
  void SetUp() override {
    // Set before the launcher starts; the status test expects this same text back as "version".
    home.set_env("MOCK_CLIENT_VERSION", "0.9.31-test");
    // The mock must not need a reachable API: this port has nobody behind it.
    start_launcher(/*mock=*/true, "http://127.0.0.1:" + std::to_string(closed_port()));
  }
};

TEST_F(MockBridge, FetchNewsAnswersTheSampleItemsAndCachesThem) {
  struct Case {
    Json args;
    std::vector<std::uint64_t> ids;
  };
  // A null limit counts as none given. Zero still yields one item, and 1000 yields just the four
  // that exist.
  const std::vector<Case> cases = {
      {Json::object(), {101, 102, 103, 104}},  // default count 10, the mock has four
      {Json{{"limit", nullptr}}, {101, 102, 103, 104}},
      {Json{{"limit", 0}}, {101}},
      {Json{{"limit", 2}}, {101, 102}},
      {Json{{"limit", 1000}}, {101, 102, 103, 104}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = app->invoke_text("fetch_news", c.args);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // A fresh list carries no "error" member at all.
    EXPECT_THAT(member_names(*reply), ElementsAre("items", "from_cache"));
    // Parsed with member order kept, because the dump of "items" is later matched byte for byte
    // against news.json.
    const OrderedJson parsed = OrderedJson::parse(*reply);
    EXPECT_EQ(parsed["from_cache"], false);
    std::vector<std::uint64_t> ids;
    for (const auto& item : parsed["items"]) {
      ids.push_back(item["id"].get<std::uint64_t>());
      std::vector<std::string> members;
      for (const auto& member : item.items()) members.push_back(member.key());
      EXPECT_EQ(members, kNewsItemMembers);
    }
    EXPECT_EQ(ids, c.ids);
    // Every successful fetch replaces the cache with the list it answered.
    EXPECT_EQ(read_all(data_dir() / "news.json"), parsed["items"].dump());
  }

  auto all = app->invoke_text("fetch_news");
  ASSERT_TRUE(all.has_value());
  const OrderedJson items = OrderedJson::parse(*all)["items"];
  // Stops the test here on a short list, since the lines below index up to items[3].
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["tag"], "ОБНОВЛЕНИЕ");
  EXPECT_EQ(items[0]["pinned"], true);
  EXPECT_EQ(items[0]["excerpt"],
            "Вернули «Провинцию» и «Комарин» в ротацию, снизили оглушение от САУ и починили "
            "вылеты при загрузке ангара на Windows 11.");
  const std::string body = items[0]["body"].get<std::string>();
  EXPECT_TRUE(body.starts_with(items[0]["excerpt"].get<std::string>() + "\n\nПолный список"))
      << body;
  EXPECT_FALSE(body.ends_with("\n"));
  // Comparing the whole text also pins that absent values are written as null and that Cyrillic
  // stays unescaped.
  EXPECT_EQ(items[3].dump(),
            R"({"id":104,"tag":"СООБЩЕСТВО","title":"Итоги турнира «Стальная воля»",)"
            R"("excerpt":"Победила команда «Красный Октябрь». Записи финалов и таблица — на )"
            R"(форуме.","body":null,"body_url":null,"image_url":null,)"
            R"("published_at":"2026-09-06T15:00:00Z","updated_at":null,"pinned":false})");
}

TEST_F(MockBridge, FetchNewsRefusesALimitThatIsNoCount) {
  // The refusal is a plain string, not an object with "kind" and "message". A negative number
  // fails as an invalid value, a quoted one as an invalid type.
  EXPECT_EQ(app->invoke("fetch_news", {{"limit", -1}}),
            std::unexpected(Json("invalid args `limit` for command `fetch_news`: invalid value: "
                                 "integer `-1`, expected u64")));
  EXPECT_EQ(app->invoke("fetch_news", {{"limit", "2"}}),
            std::unexpected(Json("invalid args `limit` for command `fetch_news`: invalid type: "
                                 "string \"2\", expected u64")));
}

TEST_F(MockBridge, FetchStatusAnswersTheMockStatusInDeclaredOrder) {
  // The two readings bracket the call, so whichever second the mock used lies between them, both
  // ends included.
  const std::uint64_t before = unix_seconds();
  auto reply = app->invoke_text("fetch_status");
  const std::uint64_t after = unix_seconds();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_THAT(member_names(*reply),
              ElementsAre("online", "players", "in_battle", "login_address", "registration_open",
                          "version", "launcher", "relay"));

  const OrderedJson status = OrderedJson::parse(*reply);
  EXPECT_EQ(status["online"], true);
  EXPECT_EQ(status["login_address"], std::string(build::kGameHost) + ":20014");
  EXPECT_EQ(status["registration_open"], true);
  EXPECT_EQ(status["version"], "0.9.31-test");
  EXPECT_EQ(status["launcher"], nullptr);
  // The relay must be an object before its members are walked and indexed below.
  ASSERT_TRUE(status["relay"].is_object()) << *reply;
  std::vector<std::string> relay_members;
  for (const auto& member : status["relay"].items()) relay_members.push_back(member.key());
  EXPECT_THAT(relay_members, ElementsAre("name", "login_address", "voice_host"));
  EXPECT_EQ(status["relay"]["name"], "NL");
  EXPECT_EQ(status["relay"]["login_address"],
            status["relay"]["voice_host"].get<std::string>() + ":20014");

  // Both counts come from one clock second taken while the call ran.
  ASSERT_TRUE(status["players"].is_number_unsigned() && status["in_battle"].is_number_unsigned());
  const auto players = status["players"].get<std::uint64_t>();
  const auto in_battle = status["in_battle"].get<std::uint64_t>();
  bool one_second = false;
  // Both counts must match the same second; checked apart, they could come from different ones.
  // For s = 1000, 1000 % 37 is 1 and 1000 % 11 is 10, giving 1241 players and 390 in battle.
  for (std::uint64_t s = before; s <= after; ++s) {
    one_second = one_second || (players == s % 37 + 1240 && in_battle == s % 11 + 380);
  }
  EXPECT_TRUE(one_second) << *reply << " between " << before << " and " << after;

  // The relay switch is read at each call.
  home.set_env("MOCK_RELAY", " off ");
  // Same launcher run, no restart: the spaces around "off" do not stop it from hiding the relay,
  // and the server still counts as online.
  auto without_relay = app->invoke("fetch_status");
  ASSERT_TRUE(without_relay.has_value());
  EXPECT_EQ((*without_relay)["relay"], nullptr);
  EXPECT_EQ((*without_relay)["online"], true);
}

TEST_F(MockBridge, MeasurePingAnswersAMockedTime) {
  for (int i = 0; i < 3; ++i) {
    auto reply = app->invoke("measure_ping");
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    // An unreachable target is answered with null, on which get would throw, so the type is
    // checked first.
    ASSERT_TRUE(reply->is_number_unsigned()) << reply->dump();
    EXPECT_GE(reply->get<std::uint32_t>(), 35u);
    EXPECT_LE(reply->get<std::uint32_t>(), 59u);
  }
}

}  // namespace
}  // namespace krvn::bridge_test
