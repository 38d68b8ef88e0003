// The audio chain between two launchers without the server in between: a fake 44.1 kHz stereo
// microphone, the device thread, the capture pipeline with push-to-talk held, Opus, the
// packets as the session would carry them, a second engine's jitter buffer and mixer, and a
// fake 48 kHz output. The output's energy envelope follows the input's.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "chain_support.hpp"

namespace krvn::voice::audio {
namespace {

using namespace std::chrono_literals;
using test::CallSide;
using test::correlation;
using test::received_as;
using test::rms;

// Syllables: 120-280 ms bursts of a voiced sound (a 140 Hz pulse train through a few
// harmonics with a moving formant), separated by pauses.
double envelope_at(double t) {
  const double cycle = std::fmod(t, 0.5);
  const double len = 0.12 + 0.16 * (0.5 + 0.5 * std::sin(t * 3.1));
  if (cycle > len) return 0.0;
  return std::sin(std::numbers::pi * cycle / len);
}
float voice_at(double t) {
  double s = 0;
  const double formant = 600 + 300 * std::sin(t * 7);
  for (int h = 1; h <= 12; ++h) {
    const double f = 140.0 * h;
    const double gain = std::exp(-std::pow((f - formant) / 400.0, 2)) + 0.15 / h;
    s += gain * std::sin(2 * std::numbers::pi * f * t);
  }
  return static_cast<float>(0.25 * envelope_at(t) * s);
}

TEST(AudioChain, SpeechFromOneMicrophoneIsHeardOnTheOtherSide) {
  CallSide talker(test::config_of(44100, 2, SampleFormat::I16), test::config_of(48000, 2));
  CallSide listener(test::config_of(48000, 1), test::config_of(48000, 2, SampleFormat::F32));
  Instant now = Instant{} + 10s;
  auto pipeline = std::move(*CapturePipeline::create(talker.audio, talker.capture, [&] { return now; }));
  Mixer mixer(listener.audio, listener.mixer, listener.audio->mixer_frames, now);
  auto queue = std::make_shared<OutgoingChannel>(runtime::executor(), 256);
  {
    std::lock_guard lock(talker.audio->network_mutex);
    talker.audio->network = OutgoingSender(queue);
  }
  talker.audio->session_attached = true;
  talker.audio->ptt = true;

  constexpr int kTicks = 300;        // 3 s
  constexpr int kRelease = 250;      // push-to-talk let go at 2.5 s
  std::vector<double> in_env, out_env;
  std::vector<float> window_in, window_out;
  int packets = 0, lasts = 0, after_release = 0;
  for (int tick = 0; tick < kTicks; ++tick) {
    if (tick == kRelease) talker.audio->ptt = false;
    now += 10ms;
    std::vector<float> mic(441);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = voice_at(double(tick * 441 + int(i)) / 44100.0);
    window_in.insert(window_in.end(), mic.begin(), mic.end());
    talker.host->capture(mic);
    while (pipeline->run_once() == CapturePipeline::Step::Again) {
    }
    // The session's road: each packet becomes the voice frame of speaker 7.
    while (queue->try_receive([&](asio::error_code, Outgoing o) {
      VoicePacket p = received_as(o, 7);
      ++packets;
      lasts += p.last;
      after_release += tick >= kRelease;
      listener.audio->mixer_frames->send(std::move(p));
    })) {
    }
    mixer.pass(now);
    auto played = listener.host->render(480);
    window_out.insert(window_out.end(), played.begin(), played.end());
    if (tick % 2 == 1) {
      in_env.push_back(rms(window_in));
      out_env.push_back(rms(window_out));
      window_in.clear();
      window_out.clear();
    }
  }
  EXPECT_EQ(lasts, 1) << "exactly one last-marked packet ends the transmission";
  // The release tail: 150 ms more of 10 ms frames, so 7 or 8 packets after the release.
  EXPECT_GE(after_release, 7);
  EXPECT_LE(after_release, 8);
  EXPECT_EQ(packets, (kRelease / 2) + after_release);
  // Envelopes while talking, the output some 20 ms periods behind: the best lag within 200 ms.
  const std::size_t talk = kRelease / 2;
  double best = -1;
  int best_lag = 0;
  for (int lag = 0; lag <= 10; ++lag) {
    std::vector<double> a(in_env.begin() + 10, in_env.begin() + long(talk) - 10);
    std::vector<double> b(out_env.begin() + 10 + lag, out_env.begin() + long(talk) - 10 + lag);
    const double c = correlation(a, b);
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  // Threshold: 0.8, well above what unrelated envelopes give.
  EXPECT_GT(best, 0.8) << "best lag " << best_lag * 20 << " ms";
  EXPECT_LE(best_lag * 20, 160);
}

}  // namespace
}  // namespace krvn::voice::audio
