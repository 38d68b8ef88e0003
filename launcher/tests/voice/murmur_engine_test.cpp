// The whole engine against a real voice server: a fake game links on the bridge, the supervisor
// connects, and the game is told the channel and who speaks.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "logging/log_capture.hpp"
#include "net_support.hpp"
#include "testing/game_peer.hpp"
#include "testing/murmur_server.hpp"
#include "voice/net/hub.hpp"
#include "voice/net/proto.hpp"
#include "voice_fakes.hpp"

namespace krvn::voice {
namespace {

using namespace std::chrono_literals;

bool holds_soon(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class MurmurEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::MurmurServer("sesame", 50000); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static VoiceCredentials creds(std::string user) {
    return {"127.0.0.1", server_->port(), std::move(user), "sesame", server_->certificate().sha256};
  }
  void start(std::string user) {
    provider->creds = creds(std::move(user));
    hub = std::make_shared<VoiceHub>(provider, test::server_timings());
    start_voice_tasks(hub, {});
    ASSERT_TRUE(holds_soon([&] { return hub->bridge->port.load() != 0; }));
  }
  void TearDown() override {
    if (hub) voice_shutdown(*hub);
  }
  std::unique_ptr<testing::GamePeer> linked_game() {
    auto game = std::make_unique<testing::GamePeer>(hub->bridge->port.load());
    EXPECT_TRUE(game->send_line(R"({"t":"hello","v":1,"secret":")" + hub->bridge->secret +
                                R"(","dbid":1001,"nick":"Tanker"})"));
    EXPECT_EQ(game->read_line(), welcome_line(1));
    return game;
  }
  // Lines until one equals `want`; false at the time limit.
  static bool read_until(testing::GamePeer& game, std::string_view want) {
    while (auto line = game.read_line(10s)) {
      if (*line == want) return true;
    }
    return false;
  }

  std::shared_ptr<test::FakeProvider> provider = std::make_shared<test::FakeProvider>();
  std::shared_ptr<VoiceHub> hub;
  static testing::MurmurServer* server_;
};
testing::MurmurServer* MurmurEngine::server_ = nullptr;

constexpr std::string_view kInRoot =
    R"({"t":"state","connected":true,"channel":"Root","members":[],"self_mute":false,"deaf":false,"mode":"ptt"})";
constexpr std::string_view kIdle =
    R"({"t":"state","connected":false,"channel":"","members":[],"self_mute":false,"deaf":false,"mode":"ptt"})";

TEST_F(MurmurEngine, ALinkedGameIsConnectedAndHearsAnotherClient) {
  logging::CaptureForTest log("info");
  start("hotel");
  auto game = linked_game();
  ASSERT_TRUE(read_until(*game, kInRoot)) << fmt::format("{}\n", fmt::join(log.lines(), "\n"))
                                          << server_->log();
  EXPECT_EQ(hub->status(), VoiceStatus::Connected);
  // The bitrate follows the server's bandwidth (50000) at the hub's next state round, which may
  // come after the game heard the state from its own link.
  EXPECT_TRUE(holds_soon([&] { return hub->audio->bitrate.load() == 18000u; }))
      << hub->audio->bitrate.load();
  EXPECT_TRUE(hub->audio->session_attached.load());

  // Another client of ours talks in the same channel: its frames reach the mixer's channel.
  test::RunningConnection other;
  other.start(creds("india"));
  ASSERT_TRUE(other.events.wait_for([&] { return other.events.connects == 1; })) << other.wait().reason;
  const Bytes opus = {0xF8, 0xFF, 0xFE};
  ASSERT_TRUE(test::talk(other, {0, 2, 4}, 4, opus));
  std::vector<VoicePacket> got;
  ASSERT_TRUE(holds_soon([&] {
    while (auto p = hub->audio->mixer_frames->try_receive()) got.push_back(std::move(*p));
    return got.size() >= 3;
  })) << got.size() << " of 3 frames";
  std::optional<std::uint32_t> other_session;
  {
    std::lock_guard lock(other.state.mutex);
    other_session = other.state.data.own_session;
  }
  ASSERT_TRUE(other_session);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].session, *other_session);
    EXPECT_EQ(got[i].sequence, 2 * i);
    EXPECT_EQ(got[i].last, i == 2);
  }
  other.cancel->set();
  EXPECT_EQ(other.wait().kind, SessionEnd::Kind::Closed);

  EXPECT_TRUE(log.contains("voice: connected"));
}

// The next audio-stream demand the hub sent the device thread within `limit`, other commands
// skipped; nothing when none came.
std::optional<bool> next_stream_demand(VoiceHub& hub, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    auto command = hub.devices->receive_for(std::max(left, 0ms));
    if (!command) return std::nullopt;
    if (command->kind == DeviceCommand::Kind::SetActive) return command->active;
  }
}

// The microphone is open only while a session is connected: when the server goes away the
// streams close at the session's end and stay closed through the retries, and they open again
// once the server is back and the session connects.
TEST(MurmurEngineRestart, TheMicrophoneClosesWhileTheServerIsGone) {
  testing::MurmurServer server("sesame", 50000);
  auto provider = std::make_shared<test::FakeProvider>();
  provider->creds =
      VoiceCredentials{"127.0.0.1", server.port(), "juliet", "sesame", server.certificate().sha256};
  auto timings = test::server_timings();
  timings.retry_delays = {50ms, 50ms, 50ms, 50ms, 50ms};
  auto hub = std::make_shared<VoiceHub>(provider, timings);
  start_voice_tasks(hub, {});
  ASSERT_TRUE(holds_soon([&] { return hub->bridge->port.load() != 0; }));
  testing::GamePeer game(hub->bridge->port.load());
  ASSERT_TRUE(game.send_line(R"({"t":"hello","v":1,"secret":")" + hub->bridge->secret +
                             R"(","dbid":1001,"nick":"Tanker"})"));
  ASSERT_EQ(game.read_line(), welcome_line(1));
  ASSERT_TRUE(holds_soon([&] { return hub->status() == VoiceStatus::Connected; })) << server.log();
  EXPECT_EQ(next_stream_demand(*hub, 1s), true);

  server.stop();
  ASSERT_TRUE(holds_soon([&] { return hub->status() != VoiceStatus::Connected; }));
  // Closed by the time the status tells of the loss, or within one 20 ms frame of it.
  EXPECT_EQ(next_stream_demand(*hub, 20ms), false);
  // Several attempts fail meanwhile; none of them opens the microphone.
  EXPECT_EQ(next_stream_demand(*hub, 400ms), std::nullopt);
  EXPECT_NE(hub->status(), VoiceStatus::Connected);

  server.start();
  ASSERT_TRUE(holds_soon([&] { return hub->status() == VoiceStatus::Connected; })) << server.log();
  EXPECT_EQ(next_stream_demand(*hub, 20ms), true);
  voice_shutdown(*hub);
}

}  // namespace
}  // namespace krvn::voice
