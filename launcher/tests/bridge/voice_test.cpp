// In-game voice through the whole launcher: KRVN_VOICE_DEV names a real voice server with its
// pinned fingerprint, a signed-in player's game reads the bridge file, switches voice on and is
// told the channel; sign-out ends the session; the exit closes the game and removes the file.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "common/fs.hpp"
#include "core/config.hpp"
#include "api/mock/sample_data.hpp"
#include "testing/game_peer.hpp"
#include "testing/murmur_server.hpp"
#include "testing/package_fixture.hpp"

namespace krvn::bridge_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDisabledIdle =
    R"({"t":"state","connected":false,"enabled":false,"channel":"","members":[],"self_mute":false,"deaf":false,"mode":"ptt"})";
constexpr std::string_view kEnabledIdle =
    R"({"t":"state","connected":false,"enabled":true,"channel":"","members":[],"self_mute":false,"deaf":false,"mode":"ptt"})";
constexpr std::string_view kEnabledInRoot =
    R"({"t":"state","connected":true,"enabled":true,"channel":"Root","members":[],"self_mute":false,"deaf":false,"mode":"ptt"})";

class VoiceBridge : public LauncherBridge {
 protected:
  void TearDown() override {
    stop_launcher();
    // A failed run must not leave its session in the shared keyring.
    (void)testing::run_tool({"secret-tool", "clear", "service", "KorvaneLauncher", "user",
                             "session-" + current_profile().value_or("")});
  }
  std::filesystem::path bridge_file() const { return data_dir() / profile_file_name("krvn_voice.json"); }

  // The bridge file's record once the launcher wrote it.
  Json read_bridge_file() const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto text = common::read_file(bridge_file())) {
        auto parsed = Json::parse(*text, nullptr, false);
        if (parsed.is_object()) return parsed;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // The launcher's log files, for a failure's message.
  std::string logs() const {
    std::string out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      if (entry.is_regular_file() && entry.path().parent_path().filename() == "logs") {
        if (auto text = common::read_file(entry.path())) out += *text;
      }
    }
    return out;
  }

  // Lines until one equals `want`; false at the time limit or the end of the stream.
  static ::testing::AssertionResult read_until(testing::GamePeer& game, std::string_view want) {
    std::string seen;
    while (auto line = game.read_line(15s)) {
      if (*line == want) return ::testing::AssertionSuccess();
      seen += *line + "\n";
    }
    return ::testing::AssertionFailure() << "lines before the end:\n" << seen;
  }
};

TEST_F(VoiceBridge, ASignedInGameJoinsTheServersRootChannelUntilSignOut) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    FAIL() << "the session is kept in the Secret Service: needs the D-Bus session with an "
              "unlocked gnome-keyring of scripts/test";
  }
  testing::MurmurServer server("sesame", 50000);
  home.set_env("KRVN_VOICE_DEV",
               fmt::format(R"({{"host":"127.0.0.1","port":{},"username":"kilo","password":"sesame",)"
                           R"("cert_sha256":"{}"}})",
                           server.port(), server.certificate().sha256_hex));
  start_launcher(/*mock=*/true, "http://127.0.0.1:" + std::to_string(closed_port()));
  auto user = app->invoke("login", {{"login", "Commander"}, {"password", std::string(api::mock::kSamplePassword)}});
  ASSERT_TRUE(user.has_value()) << user.error().dump();

  const Json file = read_bridge_file();
  ASSERT_TRUE(file.is_object()) << bridge_file();
  const auto port = file.at("port").get<std::uint16_t>();
  const auto secret = file.at("secret").get<std::string>();

  testing::GamePeer game(port);
  ASSERT_TRUE(game.send_line(
      fmt::format(R"({{"t":"hello","v":2,"secret":"{}","dbid":1,"nick":"Commander"}})", secret)));
  EXPECT_EQ(game.read_line(), R"({"t":"welcome","v":2})");
  EXPECT_EQ(game.read_line(), kDisabledIdle);
  ASSERT_TRUE(game.send_line(R"({"t":"settings","enabled":true})"));
  EXPECT_TRUE(read_until(game, kEnabledIdle)) << logs();
  EXPECT_TRUE(read_until(game, kEnabledInRoot)) << logs() << server.log();

  // Signing out ends the voice session; the game stays linked and is told.
  auto out = app->invoke("logout", Json::object());
  ASSERT_TRUE(out.has_value()) << out.error().dump();
  EXPECT_TRUE(read_until(game, kEnabledIdle)) << logs();

  // Another account's game asks the web API for the profile; it is told, and the exit after it
  // still finds the launcher's state whole.
  testing::GamePeer other(port);
  ASSERT_TRUE(other.send_line(
      fmt::format(R"({{"t":"hello","v":2,"secret":"{}","dbid":999,"nick":"Other"}})", secret)));
  EXPECT_EQ(other.read_line(), R"({"t":"welcome","v":2})");
  EXPECT_EQ(other.read_line(), R"({"t":"error","code":"account_mismatch"})");

  stop_launcher();
  EXPECT_TRUE(other.closed_within(5s));
  EXPECT_TRUE(game.closed_within(5s));
  EXPECT_FALSE(std::filesystem::exists(bridge_file()));
}

}  // namespace
}  // namespace krvn::bridge_test
