// CPU of the capture pipeline and of the mixer per second of audio, and the delay from a capture
// callback to the packet in the session's queue, with the real threads and their parks.
//
//   voice_audio_bench [seconds of audio=60]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

#include "voice/audio/callbacks.hpp"
#include "voice/audio/capture.hpp"
#include "voice/audio/mixer.hpp"
#include "voice/audio_threads.hpp"

using namespace krvn::voice;
using namespace krvn::voice::audio;
using namespace std::chrono_literals;

namespace {

// Counts only the CPU of the calling thread, so the two CPU measurements drive the pipeline and
// the mixer by hand on this thread instead of starting the real ones.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// `from` is the index of the block's first sample in the whole signal, so consecutive blocks join
// without a jump in phase: block 2 of 441 samples starts at 882, right where block 1 ended.
std::vector<float> tone(std::size_t n, std::size_t from, double rate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = float(0.4 * std::sin(2 * std::numbers::pi * 220 * double(from + i) / rate));
  }
  return out;
}

// Empties the queue without waiting and returns how many packets it held; `try_receive` gives
// false once nothing is ready, and 0 means the queue was empty.
std::size_t drain(OutgoingChannel& queue) {
  std::size_t n = 0;
  while (queue.try_receive([&](asio::error_code, Outgoing) { ++n; })) {
  }
  return n;
}

// Capture at 44.1 kHz with push-to-talk held: CPU seconds per second of audio.
double capture_cpu(int seconds) {
  auto audio = std::make_shared<AudioShared>();
  auto control = std::make_shared<CaptureControls>();
  auto queue = std::make_shared<OutgoingChannel>(krvn::runtime::executor(), 256);
  audio->network = OutgoingSender(queue);
  audio->session_attached = true;
  audio->ptt = true;
  // The pipeline reads its time from this variable through the lambda's reference, so the loop can
  // run a minute of audio as fast as the CPU allows.
  Instant now = SteadyClock::now();
  auto pipeline = std::move(*CapturePipeline::create(audio, control, [&] { return now; }));
  auto [producer, consumer] = make_ring(44100);
  control->send(CaptureControl{CaptureControl::Kind::Attach, std::move(consumer), 44100});
  // Taken after the setup, so creating the pipeline and its ring is not counted; generating the
  // tone and draining the queue are.
  const double t0 = thread_cpu_seconds();
  for (int i = 0; i < seconds * 100; ++i) {
    // 441 samples at 44.1 kHz are 10 ms, hence 100 rounds per second of audio.
    auto pcm = tone(441, std::size_t(i) * 441, 44100);
    producer.ring->push(pcm.data(), pcm.size());
    now += 10ms;
    // One block can leave several steps of work, so the pipeline runs until it no longer asks for
    // another.
    while (pipeline->run_once() == CapturePipeline::Step::Again) {
    }
    drain(*queue);
  }
  return (thread_cpu_seconds() - t0) / seconds;
}

// One speaker played to a 44.1 kHz device: CPU seconds per second of audio.
double playback_cpu(int seconds) {
  auto audio = std::make_shared<AudioShared>();
  auto control = std::make_shared<MixerControls>();
  Instant now = SteadyClock::now();
  Mixer mixer(audio, control, audio->mixer_frames, now);
  auto [producer, consumer] = make_ring(44100);
  control->send(MixerControl{MixerControl::Kind::NewOutput, 44100, 1323, std::move(producer)});
  auto enc = VoiceEncoder::create(32000);
  std::array<std::uint8_t, kMaxOpusBytes> buf{};
  std::vector<Bytes> packets;
  // Encoded before the clock starts, so the encoder's cost stays out of the playback figure. 50
  // frames of 960 samples at 48 kHz make one second, which the loop below repeats.
  for (int i = 0; i < 50; ++i) {
    auto pcm = tone(960, std::size_t(i) * 960, 48000);
    auto n = enc->encode(std::span<const float, kOpusFrame>(pcm.data(), kOpusFrame), buf);
    packets.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
  std::vector<float> sink(2048);
  const double t0 = thread_cpu_seconds();
  for (int i = 0; i < seconds * 100; ++i) {
    // A packet holds 20 ms and a pass covers 10 ms, so one is sent every other pass. The sequence
    // rises by 2 per packet and keeps rising when the payloads start over: at i = 100 payload 0
    // returns with sequence 100.
    if (i % 2 == 0) {
      VoicePacket p;
      p.payload = packets[std::size_t(i / 2) % packets.size()];
      p.sequence = std::uint64_t(i);
      p.session = 9;
      audio->mixer_frames->send(std::move(p));
    }
    now += 10ms;
    mixer.pass(now);
    // Takes 10 ms out as the device would, making room for the next pass.
    consumer.ring->pop(sink.data(), 441);
  }
  return (thread_cpu_seconds() - t0) / seconds;
}

// The real capture thread woken by the input callback: from the callback that completes a
// 20 ms frame to the packet in the queue.
void capture_latency(int frames) {
  auto audio = std::make_shared<AudioShared>();
  auto control = std::make_shared<CaptureControls>();
  auto queue = std::make_shared<OutgoingChannel>(krvn::runtime::executor(), 256);
  audio->network = OutgoingSender(queue);
  audio->session_attached = true;
  audio->ptt = true;
  auto [producer, consumer] = make_ring(48000);
  control->send(CaptureControl{CaptureControl::Kind::Attach, std::move(consumer), 48000});
  std::thread capture([&] { capture_thread_main(audio, control); });
  // Points at the parker inside `audio` while sharing ownership of the whole object.
  auto wake = std::shared_ptr<Parker>(audio, &audio->capture_parker);
  std::vector<double> ms;
  for (int i = 0; i < frames * 2; ++i) {
    auto pcm = tone(480, std::size_t(i) * 480, 48000);
    // Read after the tone is made, so its synthesis does not count as delay.
    const auto t0 = SteadyClock::now();
    input_block(pcm.data(), pcm.size(), 1, *producer.ring, *wake);
    // Two blocks of 480 samples fill one 960-sample frame, so only odd rounds produce a packet to
    // wait for.
    if (i % 2 == 1) {
      while (drain(*queue) == 0) std::this_thread::yield();
      ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    // Holds the callbacks to a real 10 ms rhythm, giving the capture thread time to park in
    // between.
    std::this_thread::sleep_until(t0 + 10ms);
  }
  // Set before the wake-up, so that the thread finds it when it leaves its park and the join can
  // return.
  audio->stop = true;
  audio->wake_parked();
  capture.join();
  // Sorted so the percentiles are plain indexes: with 200 packets the median is entry 100, the
  // 99th entry 198 and the maximum entry 199.
  std::sort(ms.begin(), ms.end());
  std::printf("callback to queue: median %.3f ms, 99th %.3f ms, max %.3f ms (%zu packets)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size());
  std::printf("  plus the wait for the frame itself: one 10 ms half is already buffered\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::printf("capture, 44.1 kHz, push-to-talk held: %.3f %% of one core\n", 100 * capture_cpu(seconds));
  std::printf("playback, one speaker to 44.1 kHz: %.3f %% of one core\n", 100 * playback_cpu(seconds));
  capture_latency(200);
  return 0;
}
