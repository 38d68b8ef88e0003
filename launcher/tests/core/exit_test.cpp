#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "app/app_exit.hpp"
#include "testing/temp_home.hpp"
#include "voice/audio_threads.hpp"

namespace krvn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A hub whose threads are given; the audio record and device mailbox as the engine makes them.
std::shared_ptr<voice::VoiceHub> make_hub() {
  auto hub = std::make_shared<voice::VoiceHub>();
  hub->audio = std::make_shared<voice::AudioShared>();
  hub->devices = std::make_shared<voice::Mailbox<voice::DeviceCommand>>();
  return hub;
}

void add_thread(voice::VoiceHub& hub, std::string name, std::function<void()> body) {
  auto started = voice::spawn_audio_thread(std::move(name), std::move(body));
  ASSERT_TRUE(started.has_value());
  hub.threads.update(
      [&](std::vector<voice::AudioThread>& list) { list.push_back(std::move(*started)); });
}

TEST(VoiceShutdown, StopsTheEngineInOrderAndJoinsItsThreads) {
  testing::TempHome home;
  auto hub = make_hub();
  const auto bridge_file = home.path() / "krvn_voice.json";
  std::ofstream(bridge_file) << "{}";
  hub->bridge.written.set({bridge_file});
  auto session = std::make_shared<voice::CancelSignal>();
  hub->session_cancel.set(session);

  auto audio = hub->audio;
  auto devices = hub->devices;
  add_thread(*hub, "voice-capture", [audio] { voice::capture_thread_main(audio); });
  add_thread(*hub, "voice-mixer", [audio] { voice::mixer_thread_main(audio); });
  add_thread(*hub, "voice-devices",
             [audio, devices] { voice::device_thread_main(audio, devices); });

  shutdown_voice(*hub);

  EXPECT_TRUE(hub->bridge.cancel.is_set());
  EXPECT_FALSE(std::filesystem::exists(bridge_file));
  EXPECT_TRUE(hub->bridge.written.get().empty());
  EXPECT_EQ(hub->control.try_receive(), voice::VoiceControl::Shutdown);
  EXPECT_TRUE(session->is_set());
  EXPECT_TRUE(hub->cancel.is_set());
  EXPECT_TRUE(hub->audio->stop.load());
  hub->threads.update([](auto& list) { EXPECT_TRUE(list.empty()); });

  // A second exit event does nothing: no second shutdown request is sent.
  shutdown_voice(*hub);
  EXPECT_EQ(hub->control.try_receive(), std::nullopt);
}

TEST(VoiceShutdown, IsBoundedWhenTheSessionAndAThreadNeverStop) {
  auto hub = make_hub();
  hub->session_active.store(true);  // a session task that never ends
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Ignores the stop flag until the test lets it go.
  add_thread(*hub, "voice-capture", [release] {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  });
  auto audio = hub->audio;
  add_thread(*hub, "voice-mixer", [audio] { voice::mixer_thread_main(audio); });

  const ExitTimings timings;  // the real deadlines: 800 ms for the session, 1.5 s for the joins
  const auto start = Clock::now();
  shutdown_voice(*hub, timings);
  const auto took = Clock::now() - start;

  // It waited out both deadlines and then went on: the stuck thread was let go (detached, so
  // destroying its handle is safe) and the well-behaved one was joined.
  EXPECT_GE(took, timings.session_wait + timings.join_wait);
  hub->threads.update([](auto& list) { EXPECT_TRUE(list.empty()); });
  release->store(true);
}

TEST(VoiceShutdown, AThrowWhileTheListIsHeldLeavesTheThreadsToBeJoined) {
  auto hub = make_hub();
  auto audio = hub->audio;
  add_thread(*hub, "voice-mixer", [audio] { voice::mixer_thread_main(audio); });
  EXPECT_THROW(hub->threads.update([](auto&) -> bool { throw std::runtime_error("in the list"); }),
               std::runtime_error);
  hub->threads.set({});  // adds nothing, drops nothing

  shutdown_voice(*hub);
  // Taken out and joined: no joinable thread is left for the hub's destructor.
  hub->threads.update([](auto& list) { EXPECT_TRUE(list.empty()); });
}

TEST(VoiceShutdown, WaitEndsAtOnceWithoutASession) {
  auto hub = make_hub();
  const ExitTimings timings{
      .session_wait = 10s, .session_step = 20ms, .join_wait = 10s, .join_step = 10ms};
  const auto start = Clock::now();
  shutdown_voice(*hub, timings);
  // Far below either deadline: neither wait ran out.
  EXPECT_LT(Clock::now() - start, timings.session_wait);
}

}  // namespace
}  // namespace krvn
