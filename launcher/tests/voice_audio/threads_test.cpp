// How the capture and mixer threads sleep: without a stream nothing but a message wakes them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "voice/audio/capture.hpp"
#include "voice/audio/mixer.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::voice::audio {
namespace {

using namespace std::chrono_literals;

// Times the calling thread gave up its processor by itself (a sleep in the kernel).
long voluntary_switches() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Waits for `pred` with a bound far beyond any real delay, so a lost wake fails instead of hanging.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(AudioMailbox, TakingFromAnEmptyMailboxNeverSleeps) {
  Mailbox<int> box;
  const long before = voluntary_switches();
  ASSERT_GE(before, 0);
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(box.try_receive());
  // Each look used to be a zero-length timed wait, one trip through the scheduler per call.
  EXPECT_LT(voluntary_switches() - before, 50);
  box.send(4);
  EXPECT_EQ(box.try_receive(), 4);
}

TEST(AudioMailbox, ASendAndTheCloseUnparkTheNamedParker) {
  auto parker = std::make_shared<Parker>();
  Mailbox<int> box;
  box.wake_on_send(parker);
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  for (const Case& c : {Case{"send", [&] { box.send(1); }}, Case{"close", [&] { box.close(); }}}) {
    SCOPED_TRACE(c.name);
    std::thread sender([&] {
      std::this_thread::sleep_for(20ms);
      c.act();
    });
    const auto t0 = std::chrono::steady_clock::now();
    parker->park_for(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    sender.join();
  }
}

TEST(AudioThreadSleep, AnIdleCaptureThreadWakesForAnAttach) {
  auto audio = std::make_shared<AudioShared>();
  auto control = std::make_shared<CaptureControls>();
  std::thread thread([&] { capture_thread_main(audio, control); });
  std::this_thread::sleep_for(50ms);  // parked with no stream
  auto [producer, consumer] = make_ring(48000);
  std::vector<float> quiet(480, 0.0f);
  producer.ring->push(quiet.data(), quiet.size());
  control->send(CaptureControl{CaptureControl::Kind::Attach, std::move(consumer), 48000});
  EXPECT_TRUE(eventually([&] { return producer.ring->occupied() == 0; }));
  audio->stop = true;
  audio->wake_parked();
  thread.join();
}

TEST(AudioThreadSleep, AnIdleMixerWakesForANewOutputAndFillsIt) {
  auto audio = std::make_shared<AudioShared>();
  auto control = std::make_shared<MixerControls>();
  std::thread thread([&] { mixer_thread_main(audio, control, audio->mixer_frames); });
  std::this_thread::sleep_for(50ms);  // parked with no stream
  auto [producer, consumer] = make_ring(48000);
  auto ring = consumer.ring;
  control->send(MixerControl{MixerControl::Kind::NewOutput, 48000, 1440, std::move(producer)});
  EXPECT_TRUE(eventually([&] { return ring->occupied() >= 1440; }));
  audio->stop = true;
  audio->wake_parked();
  thread.join();
}

}  // namespace
}  // namespace krvn::voice::audio
