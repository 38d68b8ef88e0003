// The hub with a fake game on its bridge: the device list the game asks for, the audio events
// the forwarder turns into lines, and what the end of a session tells the mixer.
#include <gtest/gtest.h>

#include <thread>

#include "testing/game_peer.hpp"
#include "voice/net/hub.hpp"
#include "voice_fakes.hpp"

namespace krvn::voice {
namespace {

using namespace std::chrono_literals;
using testing::GamePeer;

constexpr std::string_view kNoDevices = R"({"t":"devices","input":[],"current":""})";

bool soon(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class HubWithGame : public ::testing::Test {
 protected:
  void start(VoiceTimings timings = {}) {
    hub = std::make_shared<VoiceHub>(std::make_shared<test::FakeProvider>(), timings);
    auto shared = hub;
    runtime::spawn("bridge_listener", [shared]() { return bridge_listener({}, shared->bridge, shared); });
    runtime::spawn("audio_event_forwarder", [shared]() { return audio_event_forwarder(shared); });
    ASSERT_TRUE(soon([&] { return hub->bridge->port.load() != 0; }));
  }
  void TearDown() override {
    if (hub) voice_shutdown(*hub);
  }
  // A game at `v` past its greeting and first state line.
  std::unique_ptr<GamePeer> game(int v) {
    auto peer = std::make_unique<GamePeer>(hub->bridge->port.load());
    EXPECT_TRUE(peer->send_line(R"({"t":"hello","v":)" + std::to_string(v) + R"(,"secret":")" +
                                hub->bridge->secret + R"(","dbid":1001,"nick":"Tanker"})"));
    EXPECT_EQ(peer->read_line(), welcome_line(v >= 2 ? 2 : 1));
    EXPECT_TRUE(peer->read_line().has_value());  // state
    return peer;
  }
  // The next ListDevices the device thread would get, with nothing else in between.
  std::function<void(DeviceList)> list_request() {
    std::function<void(DeviceList)> reply;
    EXPECT_TRUE(soon([&] {
      while (auto c = hub->devices->try_receive()) {
        if (c->kind == DeviceCommand::Kind::ListDevices) reply = std::move(c->reply);
      }
      return reply != nullptr;
    }));
    return reply;
  }

  std::shared_ptr<VoiceHub> hub;
};

TEST_F(HubWithGame, TheDeviceListReachesALevelTwoGame) {
  struct Case {
    std::string name;
    std::function<void(std::function<void(DeviceList)>&)> device_thread;
    std::string_view line;
  };
  const Case cases[] = {
      {"answered",
       [](auto& reply) { reply({{"Mic A", "Mic \"B\""}, "Mic \"B\""}); },
       R"({"t":"devices","input":["Mic A","Mic \"B\""],"current":"Mic \"B\""})"},
      {"answered with nothing", [](auto& reply) { reply({}); }, kNoDevices},
      // The device thread dropped the command: the game is not kept waiting for the limit.
      {"dropped", [](auto& reply) { reply = nullptr; }, kNoDevices},
  };
  VoiceTimings timings;
  timings.device_list_wait = 60s;
  start(timings);
  auto peer = game(2);
  for (const auto& c : cases) {
    ASSERT_TRUE(peer->send_line(R"({"t":"devices"})"));
    auto reply = list_request();
    ASSERT_TRUE(reply) << c.name;
    c.device_thread(reply);
    EXPECT_EQ(peer->read_line(), c.line) << c.name;
  }
}

TEST_F(HubWithGame, AnUnansweredListIsEmptyAtTheLimitAndALevelOneGameGetsNone) {
  VoiceTimings timings;
  timings.device_list_wait = 100ms;
  start(timings);
  auto peer = game(2);
  ASSERT_TRUE(peer->send_line(R"({"t":"devices"})"));
  auto kept = list_request();  // held, never answered
  EXPECT_EQ(peer->read_line(), kNoDevices);
  kept({{"Late"}, "Late"});  // after the limit: nobody listens

  auto level_one = game(1);  // replaces the level-2 game as the current one
  hub->request_devices();
  auto answered = list_request();
  answered({{"Mic"}, "Mic"});
  ASSERT_TRUE(level_one->send_line(R"({"t":"ping"})"));
  EXPECT_EQ(level_one->read_line(), pong_line());  // the devices line never came before it
}

TEST_F(HubWithGame, AudioEventsBecomeSpeakingAndDeviceLines) {
  start();
  auto peer = game(2);
  {
    std::lock_guard lock(hub->session->mutex);
    hub->session->data.own_session = 7;
    hub->session->data.users[7].session = 7;
    hub->session->data.users[7].account_id = 1001;
  }
  struct Case {
    std::uint8_t event;
    std::string_view line;  // empty: nothing
  };
  const Case cases[] = {
      {1, R"({"t":"speaking","dbid":1001,"on":true})"},
      {0, R"({"t":"speaking","dbid":1001,"on":false})"},
      {9, ""},  // unknown: ignored
      {2, kNoDevices},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hub->audio->audio_events->send(c.event));
    if (c.event == 2) (void)list_request();  // dropped at once
    if (c.line.empty()) continue;
    EXPECT_EQ(peer->read_line(), c.line) << int(c.event);
  }
  // Without an own account nothing is said of the local player.
  {
    std::lock_guard lock(hub->session->mutex);
    hub->session->data.users[7].account_id.reset();
  }
  ASSERT_TRUE(hub->audio->audio_events->send(1));
  ASSERT_TRUE(peer->send_line(R"({"t":"ping"})"));
  EXPECT_EQ(peer->read_line(), pong_line());
}

// Nobody takes the device commands here, as when the device thread is busy opening a stream:
// a game that floods input choices or device-list requests leaves one of them pending, behind
// what came before it, and every request for the list still gets its own answer from that one.
TEST_F(HubWithGame, AFloodLeavesOneCommandOfItsKindPending) {
  constexpr int kLines = 2000;
  struct Case {
    std::string name;
    std::function<std::string(int)> line;
    std::vector<std::string> pending;  // after the one the mic test sets active
  };
  const Case cases[] = {
      {"input choices",
       [](int i) { return R"({"t":"settings","input":"Mic )" + std::to_string(i) + R"("})"; },
       {"select Mic " + std::to_string(kLines - 1)}},
      {"device lists", [](int) { return std::string(R"({"t":"devices"})"); }, {"list"}},
  };
  VoiceTimings timings;
  timings.device_list_wait = 60s;
  start(timings);
  auto peer = game(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub->set_mic_test(true);
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(peer->send_line(c.line(i)));
    ASSERT_TRUE(peer->send_line(R"({"t":"ping"})"));
    EXPECT_EQ(peer->read_line(), pong_line());
    std::vector<std::string> pending;
    std::vector<std::function<void(DeviceList)>> replies;
    while (auto cmd = hub->devices->try_receive()) {
      using K = DeviceCommand::Kind;
      if (cmd->kind == K::ListDevices) replies.push_back(std::move(cmd->reply));
      pending.push_back(cmd->kind == K::SelectInput   ? "select " + cmd->input
                        : cmd->kind == K::SetActive   ? "active " + std::to_string(cmd->active)
                        : cmd->kind == K::ListDevices ? "list"
                                                      : "other");
    }
    auto expected = c.pending;
    expected.insert(expected.begin(), "active 1");
    EXPECT_EQ(pending, expected);
    if (!replies.empty()) {
      replies.front()({{"Mic A"}, "Mic A"});
      replies.clear();
      for (int i = 0; i < kLines; ++i) {
        ASSERT_EQ(peer->read_line(), R"({"t":"devices","input":["Mic A"],"current":"Mic A"})")
            << "answer " << i;
      }
    }
    ASSERT_TRUE(peer->send_line(R"({"t":"ping"})"));
    EXPECT_EQ(peer->read_line(), pong_line());  // nothing more came before it
    hub->set_mic_test(false);
    while (hub->devices->try_receive()) {
    }
  }
}

// The device thread holds a list request past the limit, as while it opens a stream: the game
// gets the empty list, and its next request waits a limit of its own for the answer still to
// come instead of queueing a second request behind the first.
TEST_F(HubWithGame, ARequestWhileTheListIsStillAskedWaitsForThatAnswer) {
  VoiceTimings timings;
  timings.device_list_wait = 2s;
  start(timings);
  auto peer = game(2);
  ASSERT_TRUE(peer->send_line(R"({"t":"devices"})"));
  auto held = list_request();
  EXPECT_EQ(peer->read_line(), kNoDevices);
  ASSERT_TRUE(peer->send_line(R"({"t":"devices"})"));
  ASSERT_TRUE(peer->send_line(R"({"t":"ping"})"));
  EXPECT_EQ(peer->read_line(), pong_line());
  EXPECT_FALSE(hub->devices->try_receive().has_value());
  held({{"Mic"}, "Mic"});
  EXPECT_EQ(peer->read_line(), R"({"t":"devices","input":["Mic"],"current":"Mic"})");
}

TEST_F(HubWithGame, TheEndOfASessionClearsTheMixersSpeakers) {
  start();
  auto cancel = std::make_shared<CancelSignal>();
  hub->begin_session(cancel);
  hub->attach_network(OutgoingSender(std::make_shared<OutgoingChannel>(runtime::executor(), 4)));
  EXPECT_FALSE(hub->mixer_control->try_receive().has_value());
  hub->end_session();
  auto sent = hub->mixer_control->try_receive();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->kind, audio::MixerControl::Kind::ClearSpeakers);
  EXPECT_FALSE(hub->audio->session_attached.load());
  EXPECT_FALSE(hub->session_running());
}

}  // namespace
}  // namespace krvn::voice
