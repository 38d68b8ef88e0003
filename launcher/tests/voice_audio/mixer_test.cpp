/*
 * Checks the soft limiter and then a Mixer driven by hand, one pass() at a time on the test's own
 * thread and clock. Frames go in through audio->mixer_frames and outputs through control messages;
 * pass() takes both, tops the ring up to the target depth and returns how long it may wait. The
 * test empties the ring in place of a render stream. An output has to be announced before speech
 * is sent, since frames that arrive without one are discarded.
 */
#include "voice/audio/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_support.hpp"
#include "logging/log_capture.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::voice::audio {
namespace {

using namespace std::chrono_literals;

// Up to 0.8 the signal passes unchanged. The expected values above it fit 0.8 + 0.2 * tanh((x -
// 0.8) / 0.2), mirrored for negative input: 1.0 gives 0.8 + 0.2 * 0.761594 = 0.9523188.
TEST(SoftClip, KneeAndLimits) {
  struct Case {
    float in, out;
  };
  for (const Case& c : {Case{0.5f, 0.5f}, Case{0.8f, 0.8f}, Case{-0.8f, -0.8f}, Case{1.0f, 0.9523188f},
                        Case{-2.0f, -0.9999976f}, Case{3.0f, 1.0f}, Case{0.0f, 0.0f}}) {
    EXPECT_NEAR(soft_clip(c.in), c.out, 1e-6) << c.in;
  }
  EXPECT_EQ(soft_clip(3.0f), 1.0f);  // exactly, in 32-bit float
  // Continuous at the knee.
  EXPECT_NEAR(soft_clip(0.8001f), 0.8001f, 1e-6);
}

struct MixerFixture : ::testing::Test {
  std::shared_ptr<AudioShared> audio = std::make_shared<AudioShared>();
  std::shared_ptr<MixerControls> control = std::make_shared<MixerControls>();
  Instant now = Instant{} + 100s;
  // Built from the members above it. Members are initialized in the order of declaration, so
  // audio, control and now must stay before it.
  Mixer mixer{audio, control, audio->mixer_frames, now};
  std::shared_ptr<SampleRing> ring;

  // A capacity of 0 means one second of samples. The test keeps the ring to read from, and the
  // producer goes to the mixer with the message.
  void new_output(std::uint32_t rate, std::size_t capacity = 0) {
    auto [producer, consumer] = make_ring(capacity ? capacity : rate);
    ring = consumer.ring;
    // 30 ms, rounded down: 1440 at 48000, 1323 at 44100 and 661 at 22050. These zeros are in the
    // ring before the mixer hears of it, so it starts at its target depth.
    const auto prefill = static_cast<std::uint32_t>(std::uint64_t{rate} * 30 / 1000);
    std::vector<float> quiet(prefill, 0.0f);
    producer.ring->push(quiet.data(), quiet.size());
    control->send(MixerControl{MixerControl::Kind::NewOutput, rate, prefill, std::move(producer)});
  }
  std::vector<float> drain() {
    std::vector<float> out(ring->occupied());
    ring->pop(out.data(), out.size());
    return out;
  }
  void send_packets(std::uint32_t session, std::size_t count, bool last = true, double level = 0.5) {
    auto packets = test::opus_packets(count, level);
    for (std::size_t i = 0; i < count; ++i) {
      // Numbers start at 0 on each call, so a second call for the same session would repeat them.
      // The tests use a new session each time.
      audio->mixer_frames->send(test::frame(packets[i], 2 * i, session, last && i + 1 == count));
    }
  }
  void set_gains(std::map<std::uint32_t, float> gains) {
    std::lock_guard lock(audio->gains_mutex);
    audio->speaker_gains = std::move(gains);
    // Raised after the new map is in place and under the same lock, so a reader that sees the new
    // version and then takes the lock finds the new gains.
    audio->gains_version.fetch_add(1);
  }
  // Runs passes, emptying the ring as a render stream would, and collects what was played.
  std::vector<float> play(int passes) {
    std::vector<float> all;
    for (int i = 0; i < passes; ++i) {
      // Emptying the ring makes each pass refill the whole depth. At 48000 that is three blocks a
      // pass, not one, so speech is used up three times faster than the clock moves.
      mixer.pass(now);
      auto got = drain();
      all.insert(all.end(), got.begin(), got.end());
      now += 10ms;
    }
    return all;
  }
};

TEST_F(MixerFixture, WithoutAnOutputFramesAreDroppedAndItWaitsForAMessage) {
  send_packets(5, 3);
  EXPECT_EQ(mixer.pass(now), kUntilWoken);
  EXPECT_TRUE(mixer.speakers().empty());
  new_output(48000);
  // With an output open the mixer asks to be called again after 20 ms instead of waiting for a
  // message.
  EXPECT_EQ(mixer.pass(now), 20ms);
  EXPECT_TRUE(mixer.has_output());
  EXPECT_EQ(mixer.target_depth(), 1440u);
}

TEST_F(MixerFixture, AFrameWakesTheMixerWhileNoStreamIsOpen) {
  ASSERT_EQ(mixer.pass(now), kUntilWoken);
  send_packets(5, 1);
  // Nothing else would end the wait, and the frames must not pile up unread.
  const auto t0 = std::chrono::steady_clock::now();
  // The frame was sent before parking, so the wake-up must be remembered. A lost one would show as
  // the full 30 s, and the limit of 10 s leaves room for a slow machine.
  audio->mixer_parker.park_for(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  mixer.pass(now);
  EXPECT_FALSE(audio->mixer_frames->try_receive());
}

TEST_F(MixerFixture, FillsTheRingToItsDepthWithSilenceWhenNobodySpeaks) {
  struct Case {
    std::uint32_t rate;
    std::vector<std::size_t> blocks;  // sizes of the first silent blocks
  };
  // 22050 / 100 is 220.5, so blocks alternate between 220 and 221 and two of them make exactly
  // 441. A fixed 220 would lose 50 samples every second.
  for (const Case& c : {Case{48000, {480}}, Case{44100, {441}}, Case{22050, {220, 221, 220, 221}}}) {
    SCOPED_TRACE(c.rate);
    new_output(c.rate);
    mixer.pass(now);
    ASSERT_EQ(ring->occupied(), mixer.target_depth());  // the prefill is the depth
    // Take one block's worth as a render callback would: the mixer adds exactly one block.
    for (std::size_t want : c.blocks) {
      std::vector<float> one(want);
      // At 22050 the ring goes from 661 to 441 and back to 661, then to 440 and back to 661.
      ASSERT_EQ(ring->pop(one.data(), want), want);
      const std::size_t left = ring->occupied();
      mixer.pass(now);
      EXPECT_EQ(ring->occupied() - left, want);
    }
    control->send(MixerControl{MixerControl::Kind::OutputClosed, 0, 0, {}});
    mixer.pass(now);
    EXPECT_FALSE(mixer.has_output());
  }
}

TEST_F(MixerFixture, ARenderStreamTakingTenMillisecondsAPassIsKeptAtTheDepth) {
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 11025u}) {
    SCOPED_TRACE(rate);
    new_output(rate);
    std::vector<float> taken(rate / 100 + 1);
    for (int i = 0; i < 200; ++i) {
      mixer.pass(now);
      ASSERT_GE(ring->occupied(), mixer.target_depth());
      ASSERT_LE(ring->occupied(), mixer.target_depth() + rate / 100 + 1);
      // A render callback of 10 ms, alternating odd sizes as devices do.
      const std::size_t n = rate / 100 + (i % 2);
      ASSERT_EQ(ring->pop(taken.data(), n), n);
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(taken[k], 0.0f);
      now += 10ms;
    }
  }
}

TEST_F(MixerFixture, GainsScaleSpeakersAndTheLoopbackIsAlwaysAtUnity) {
  new_output(48000);
  mixer.pass(now);
  drain();
  // The same packets from three speakers, one at a time, each after the ring settled.
  auto level_of = [&](std::uint32_t session) {
    send_packets(session, 3);
    auto played = play(12);
    // Energy goes with the square of the amplitude, so the root makes a gain of 0.5 show up as a
    // ratio of 0.5.
    return std::sqrt(test::energy(played));
  };
  const double unity = level_of(5);
  ASSERT_GT(unity, 1.0);
  set_gains({{6, 0.5f}, {kLoopbackSession, 0.5f}});
  EXPECT_NEAR(level_of(6) / unity, 0.5, 0.02);
  EXPECT_NEAR(level_of(7) / unity, 1.0, 0.02);  // no entry: 1.0
  EXPECT_NEAR(level_of(kLoopbackSession) / unity, 1.0, 0.02);
}

TEST_F(MixerFixture, AnOutputGainOfZeroWritesSilenceButConsumesTheSpeech) {
  new_output(48000);
  audio->output_gain.store(0.0f);
  send_packets(5, 3);
  auto played = play(12);
  for (float x : played) ASSERT_EQ(x, 0.0f);
  ASSERT_TRUE(mixer.speakers().contains(5));
  // The speaker has reached its end although nothing was heard, so turning the output up later
  // does not play old speech.
  EXPECT_EQ(mixer.speakers().at(5)->state, Speaker::State::Stopped);
}

TEST_F(MixerFixture, ANonSilentBlockIsConvertedToTheDeviceRate) {
  new_output(44100);
  mixer.pass(now);
  drain();
  send_packets(5, 1);
  mixer.pass(now);  // the last packet plays at once: two blocks of speech, then silence
  const auto got = drain();
  ASSERT_GE(got.size(), 1323u);
  // The depth of 1323 is three blocks. The last one is silent and exactly 441 long, while the two
  // of speech pass through rate conversion, which may shift their length by a sample or two.
  const std::size_t speech = got.size() - 441;
  EXPECT_NEAR(double(speech), 2 * 441.0, 2.0);
  EXPECT_GT(test::energy(std::span(got).first(speech)), 1.0);
  EXPECT_EQ(test::energy(std::span(got).subspan(speech)), 0.0);  // a silent block: 441 zeros
}

TEST_F(MixerFixture, UnderrunsDeepenTheBufferAfterTheFirstHalfSecond) {
  logging::CaptureForTest logs;
  new_output(48000);
  mixer.pass(now);
  audio->underruns.fetch_add(1);
  now += 400ms;
  mixer.pass(now);
  EXPECT_EQ(mixer.target_depth(), 1440u);  // within the first 500 ms
  std::vector<std::uint64_t> depths;
  now += 200ms;
  // The clock is now 600 ms past the new output. The underrun seen at 400 ms earns no step of its
  // own: the first round goes up by one step, to 1920.
  for (int i = 0; i < 9; ++i) {
    audio->underruns.fetch_add(1);
    mixer.pass(now);
    depths.push_back(mixer.target_depth());
    mixer.pass(now);  // no new underrun: no change
    EXPECT_EQ(mixer.target_depth(), depths.back());
  }
  // Each step is 480 samples or 10 ms, up to 4800. The last two underruns change nothing and, as
  // the seven log entries below show, are not logged.
  EXPECT_EQ(depths, (std::vector<std::uint64_t>{1920, 2400, 2880, 3360, 3840, 4320, 4800, 4800, 4800}));
  std::vector<std::string> ms;
  for (const auto& e : logs.events()) {
    if (e.message == "voice: output underrun, deeper buffer") ms.push_back(e.fields.at(0).value);
  }
  EXPECT_EQ(ms, (std::vector<std::string>{"40", "50", "60", "70", "80", "90", "100"}));
  // A new output starts at 30 ms again.
  new_output(48000);
  mixer.pass(now);
  EXPECT_EQ(mixer.target_depth(), 1440u);
}

TEST_F(MixerFixture, ClearSpeakersKeepsTheLoopbackAndHousekeepingDropsStoppedSpeakers) {
  new_output(48000);
  send_packets(5, 1);
  // Without a last packet the loopback is still buffering when the speakers are cleared.
  send_packets(kLoopbackSession, 1, false);
  mixer.pass(now);
  ASSERT_EQ(mixer.speakers().size(), 2u);
  control->send(MixerControl{MixerControl::Kind::ClearSpeakers, 0, 0, {}});
  mixer.pass(now);
  EXPECT_EQ(mixer.speakers().size(), 1u);
  EXPECT_TRUE(mixer.speakers().contains(kLoopbackSession));

  send_packets(9, 1);
  play(5);
  ASSERT_EQ(mixer.speakers().at(9)->state, Speaker::State::Stopped);
  now += 29s;
  mixer.pass(now);
  EXPECT_TRUE(mixer.speakers().contains(9));  // stopped for less than 30 s
  // 35 s after the first check, past the 30 s a stopped speaker is kept.
  now += 6s;
  mixer.pass(now);
  EXPECT_FALSE(mixer.speakers().contains(9));
}

TEST_F(MixerFixture, AFullRingTakesWhatFitsAndEndsThePass) {
  new_output(48000, 1500);  // barely more than the 1440 of prefill
  mixer.pass(now);
  std::vector<float> taken(1000);
  ring->pop(taken.data(), taken.size());
  mixer.pass(now);  // 440 + 480 + 480 = 1400 < 1440, and the next block fits only in part
  // At 1400 there is room for 100 of the next 480 samples. The pass has to end there, because
  // nothing empties the ring while it runs.
  EXPECT_EQ(ring->occupied(), 1500u);
}

}  // namespace
}  // namespace krvn::voice::audio
