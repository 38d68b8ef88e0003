#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "testing/temp_home.hpp"
#include "voice/net/hub.hpp"
#include "voice_fakes.hpp"

namespace krvn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A hub without tasks whose threads are given.
std::shared_ptr<voice::VoiceHub> make_hub(voice::VoiceTimings timings = {}) {
  return std::make_shared<voice::VoiceHub>(std::make_shared<voice::test::FakeProvider>(), timings);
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
  hub->bridge->written_files.set({bridge_file});
  auto session = std::make_shared<CancelSignal>();
  hub->session_cancel.set(session);

  auto audio = hub->audio;
  auto devices = hub->devices;
  add_thread(*hub, "voice-capture", [audio] { voice::capture_thread_main(audio); });
  add_thread(*hub, "voice-mixer", [audio] { voice::mixer_thread_main(audio); });
  add_thread(*hub, "voice-devices",
             [audio, devices] { voice::device_thread_main(audio, devices); });

  voice::voice_shutdown(*hub);

  EXPECT_TRUE(hub->bridge->cancel.is_set());
  EXPECT_FALSE(std::filesystem::exists(bridge_file));
  EXPECT_TRUE(hub->bridge->written_files.get().empty());
  EXPECT_EQ(hub->sent_controls(voice::VoiceControl::Shutdown), 1u);
  EXPECT_TRUE(session->is_set());
  EXPECT_TRUE(hub->cancel.is_set());
  EXPECT_TRUE(hub->audio->stop.load());
  hub->threads.update([](auto& list) { EXPECT_TRUE(list.empty()); });

  // A second exit event does nothing: no second shutdown request is sent.
  voice::voice_shutdown(*hub);
  EXPECT_EQ(hub->sent_controls(voice::VoiceControl::Shutdown), 1u);
}

TEST(VoiceShutdown, IsBoundedWhenTheSessionAndAThreadNeverStop) {
  // The real deadlines: 800 ms for the session, 1.5 s for the joins.
  const voice::VoiceTimings timings;
  auto hub = make_hub(timings);
  hub->begin_session(std::make_shared<CancelSignal>());  // a session that never ends
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Ignores the stop flag until the test lets it go.
  add_thread(*hub, "voice-capture", [release] {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  });
  auto audio = hub->audio;
  add_thread(*hub, "voice-mixer", [audio] { voice::mixer_thread_main(audio); });

  const auto start = Clock::now();
  voice::voice_shutdown(*hub);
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

  voice::voice_shutdown(*hub);
  // Taken out and joined: no joinable thread is left for the hub's destructor.
  hub->threads.update([](auto& list) { EXPECT_TRUE(list.empty()); });
}

TEST(VoiceShutdown, WaitEndsAtOnceWithoutASession) {
  voice::VoiceTimings timings;
  timings.session_wait = 10s;
  timings.join_wait = 10s;
  auto hub = make_hub(timings);
  const auto start = Clock::now();
  voice::voice_shutdown(*hub);
  // Far below either deadline: neither wait ran out.
  EXPECT_LT(Clock::now() - start, timings.session_wait);
}

}  // namespace
}  // namespace krvn
