// What one device period costs the audio threads beyond their own work: a running chain with
// the test sound card (microphone, capture pipeline, the packets, the listener's jitter buffer
// and mixer, the speaker), warmed up and then watched for a few hundred periods. The period's
// path may not call the allocator, whose locks a busy thread can hold; a transmission is allowed
// the packet it hands to the session, and the block the session's queue adds to its storage
// every few packets.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "alloc_count.hpp"
#include "chain_support.hpp"
#include "voice/audio/callbacks.hpp"

namespace krvn::voice::audio {
namespace {

using namespace std::chrono_literals;
using test::AllocatorCalls;
using test::CallSide;
using test::CountAllocations;
using test::received_as;

struct PeriodCase {
  const char* name;
  std::uint32_t mic_rate;
  std::uint32_t out_rate;
  bool ptt;
  bool mic_test;
  bool sends;  // packets go to the session
  // Once watched, every second the capture thread misses 400 ms, as when it was preempted, and drains
  // what the ring kept. Only the capture side is watched: the listener would get a burst no
  // network delivers.
  bool stalls = false;
};

struct PeriodCounts {
  AllocatorCalls capture;
  AllocatorCalls mixer;
  int packets = 0;
};

PeriodCounts run_chain(const PeriodCase& c, int warmup, int watched) {
  CallSide talker(test::config_of(c.mic_rate, 2, SampleFormat::I16), test::config_of(c.out_rate, 2));
  CallSide listener(test::config_of(48000, 1), test::config_of(c.out_rate, 2, SampleFormat::F32));
  Instant now = Instant{} + 10s;
  auto pipeline = std::move(*CapturePipeline::create(talker.audio, talker.capture, [&] { return now; }));
  // The microphone test loops back to the talker's own mixer, the network to the listener's.
  auto& heard = c.mic_test ? talker : listener;
  Mixer mixer(heard.audio, heard.mixer, heard.audio->mixer_frames, now);
  auto queue = std::make_shared<OutgoingChannel>(runtime::executor(), 256);
  {
    std::lock_guard lock(talker.audio->network_mutex);
    talker.audio->network = OutgoingSender(queue);
  }
  talker.audio->session_attached = true;
  talker.audio->ptt = c.ptt;
  talker.audio->mic_test = c.mic_test;

  PeriodCounts counts;
  const std::size_t per_period = c.mic_rate / 100;
  std::vector<float> mic(per_period);
  for (int tick = 0; tick < warmup + watched; ++tick) {
    const bool watch = tick >= warmup;
    now += 10ms;
    for (std::size_t i = 0; i < mic.size(); ++i) {
      const double t = double(tick * int(per_period) + int(i)) / c.mic_rate;
      mic[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t));
    }
    talker.host->capture(mic);
    if (c.stalls && watch && tick % 100 >= 50 && tick % 100 < 90) continue;
    {
      AllocatorCalls calls;
      {
        CountAllocations scope(calls);
        while (pipeline->run_once() == CapturePipeline::Step::Again) {
        }
      }
      if (watch) {
        counts.capture.allocations += calls.allocations;
        counts.capture.frees += calls.frees;
      }
    }
    while (queue->try_receive([&](asio::error_code, Outgoing o) {
      counts.packets += watch;
      listener.audio->mixer_frames->send(received_as(o, 7));
    })) {
    }
    {
      AllocatorCalls calls;
      {
        CountAllocations scope(calls);
        mixer.pass(now);
      }
      if (watch) {
        counts.mixer.allocations += calls.allocations;
        counts.mixer.frees += calls.frees;
      }
    }
    (void)heard.host->render(c.out_rate / 100);
  }
  return counts;
}

TEST(AudioPeriodPath, APeriodOfARunningChainCallsTheAllocatorOnlyForTheSentPackets) {
  ASSERT_TRUE(test::detail::hooks_installed()) << "allocator hooks need a sanitizer runtime";
  constexpr int kWarmup = 100;
  constexpr int kWatched = 400;  // 4 s: 200 frames of 20 ms
  for (const PeriodCase& c : {
           PeriodCase{"push-to-talk up", 48000, 48000, false, false, false},
           PeriodCase{"push-to-talk held", 48000, 48000, true, false, true},
           PeriodCase{"push-to-talk held, 44.1 kHz devices", 44100, 44100, true, false, true},
           PeriodCase{"push-to-talk held, 44.1 kHz, the capture stalling", 44100, 44100, true, false, true, true},
           PeriodCase{"microphone test", 48000, 48000, false, true, false},
           PeriodCase{"microphone test, 44.1 kHz devices", 44100, 44100, false, true, false},
       }) {
    SCOPED_TRACE(c.name);
    const PeriodCounts got = run_chain(c, kWarmup, kWatched);
    if (c.sends) {
      EXPECT_GE(got.packets, kWatched / 2 - 1) << "the chain carried the speech";
    }
    // Each packet, and asio's channel keeps its items in blocks of several.
    const std::uint64_t allowed = c.sends ? std::uint64_t(got.packets) * 9 / 8 : 0;
    EXPECT_LE(got.capture.allocations, allowed)
        << "capture: " << got.capture.allocations << " allocations, " << got.capture.frees << " frees";
    EXPECT_EQ(got.capture.frees, 0u) << "capture";
    if (c.stalls) continue;
    EXPECT_EQ(got.mixer.total(), 0u)
        << "mixer and jitter buffer: " << got.mixer.allocations << " allocations, " << got.mixer.frees
        << " frees";
  }
}

TEST(AudioPeriodPath, TheDataCallbacksNeverCallTheAllocator) {
  ASSERT_TRUE(test::detail::hooks_installed()) << "allocator hooks need a sanitizer runtime";
  auto parker = std::make_shared<Parker>();
  auto underruns = std::make_shared<std::atomic<std::uint32_t>>(0);
  for (SampleFormat format : {SampleFormat::I8, SampleFormat::U8, SampleFormat::I16, SampleFormat::U16,
                              SampleFormat::I32, SampleFormat::F32, SampleFormat::F64}) {
    SCOPED_TRACE(format_name(format));
    auto [producer, consumer] = make_ring(4800);
    auto input = *make_input_callback(format, RingProducer{producer.ring}, parker, 2);
    auto output = *make_output_callback(format, RingConsumer{consumer.ring}, underruns, parker, 2);
    std::vector<double> block(960);  // room for one 10 ms stereo period in any format
    AllocatorCalls calls;
    {
      CountAllocations scope(calls);
      for (int period = 0; period < 100; ++period) {
        input(block.data(), 960);
        output(block.data(), 960);
      }
    }
    EXPECT_EQ(calls.total(), 0u);
  }
}

}  // namespace
}  // namespace krvn::voice::audio
