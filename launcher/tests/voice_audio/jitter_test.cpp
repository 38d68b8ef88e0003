/*
 * Follows voice packets through the jitter buffer: push_frame() sorts them into a speaker per
 * session, and pull_block() decodes them into blocks of 480 samples while the speaker moves
 * between Buffering, Playing and Stopped. Time is a plain variable that moves only when a test
 * adds to it, so the limits can be tested to the millisecond. Sequence numbers count 10 ms steps:
 * a 20 ms packet holds 960 samples, takes two pulls and is followed by a number two higher.
 */
#include "voice/audio/jitter.hpp"

#include <gtest/gtest.h>

#include "audio_support.hpp"
#include "logging/log_capture.hpp"

namespace krvn::voice::audio {
namespace {

using namespace std::chrono_literals;
using test::frame;
using State = Speaker::State;

struct Jitter : ::testing::Test {
  Speakers speakers;
  Gains gains;
  Instant now = Instant{} + 1000s;
  std::array<float, kBlock> block{};
  std::vector<Bytes> packets = test::opus_packets(40);

  void push(std::uint64_t seq, bool last = false, std::uint32_t session = 7) {
    // Two numbers share one packet, and the 40 packets repeat: push(100) sends packet 50 % 40 =
    // 10.
    push_frame(speakers, gains, frame(packets[seq / 2 % packets.size()], seq, session, last), now);
  }
  // at() throws for a session without a speaker, so a lookup cannot create one by accident as
  // operator[] would.
  Speaker& speaker(std::uint32_t session = 7) { return *speakers.at(session); }
  bool pull(std::uint32_t session = 7) { return pull_block(speaker(session), now, block); }
};

TEST_F(Jitter, ANewSpeakerPlaysAfterThreePacketsFromTheFirstPacketOn) {
  push(100);
  EXPECT_EQ(speaker().state, State::Buffering);
  EXPECT_FALSE(pull());
  push(102);
  EXPECT_FALSE(pull());
  push(104);
  // Three packets of 960 samples, which is 60 ms at 48 kHz.
  EXPECT_EQ(speaker().queued, 2880u);
  ASSERT_TRUE(pull());
  EXPECT_EQ(speaker().state, State::Playing);
  EXPECT_EQ(speaker().last_consumed, 100u);
  // The first block is the first 480 samples of the first packet.
  auto dec = VoiceDecoder::create();
  std::array<float, kMaxDecode> ref{};
  // An Opus decoder carries state from packet to packet. The samples match only if the speaker's
  // own decoder was new and got packet 10 first.
  ASSERT_EQ(*dec->decode(packets[50 % packets.size()], ref), 960u);
  for (std::size_t i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(block[i], ref[i]) << i;
}

TEST_F(Jitter, APrebufferTimeOfSixtyMillisecondsAlsoStartsPlayback) {
  push(0);
  // A single packet is waiting, so only its age can start playback, and the limit counts as
  // reached at exactly 60 ms.
  now += 59ms;
  EXPECT_FALSE(pull());
  now += 1ms;
  EXPECT_TRUE(pull());
}

TEST_F(Jitter, ASingleLastPacketPlaysAtOnceAndEndsStopped) {
  // The last flag skips the prebuffer. The first pull plays 480 of the 960 samples and leaves 480,
  // so the speaker stops only with the second.
  push(30, true);
  EXPECT_TRUE(pull());
  EXPECT_EQ(speaker().state, State::Playing);
  EXPECT_TRUE(pull());
  EXPECT_EQ(speaker().state, State::Stopped);
  EXPECT_FALSE(pull());
}

TEST_F(Jitter, OutOfOrderPacketsPlayInSequence) {
  push(10);
  push(14);
  push(12);
  std::vector<std::uint64_t> order;
  // Three packets give six blocks. Each number shows up for two pulls and is recorded once.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pull());
    if (order.empty() || order.back() != *speaker().last_consumed) order.push_back(*speaker().last_consumed);
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 12, 14}));
}

TEST_F(Jitter, LatePacketsAreDroppedAndFarOlderOnesRestartTheSpeaker) {
  push(196);
  push(198);
  push(200);
  for (int i = 0; i < 6; ++i) pull();
  ASSERT_EQ(speaker().last_consumed, 200u);
  push(190);  // 10 behind: late
  EXPECT_TRUE(speaker().queue.empty());
  EXPECT_EQ(speaker().state, State::Playing);
  push(150);  // exactly 50 behind: still late
  EXPECT_TRUE(speaker().queue.empty());
  push(149);  // 51 behind: the sender started again
  EXPECT_EQ(speaker().state, State::Buffering);
  EXPECT_FALSE(speaker().last_consumed.has_value());
  EXPECT_EQ(speaker().queue.size(), 1u);
  EXPECT_TRUE(speaker().queue.contains(149));
}

TEST_F(Jitter, TheLateTestDoesNotWrapNearTheTopOfTheSequenceSpace) {
  const std::uint64_t top = ~std::uint64_t{0};
  // Only creates the speaker; the lines below overwrite its state by hand.
  push(0);
  // As after playing the packet numbered 2^64 - 1.
  speaker().queue.clear();
  speaker().queued = 0;
  speaker().state = State::Playing;
  speaker().last_consumed = top;
  // Here s = 2^64 - 11, and s + 50 would wrap to 39. A test of s + 50 < last_consumed would then
  // take a packet 10 behind for a restart.
  push_frame(speakers, gains, frame(packets[4], top - 10), now);
  EXPECT_TRUE(speaker().queue.empty()) << "10 behind is late, even where s + 50 would wrap";
  EXPECT_EQ(speaker().state, State::Playing);
  push_frame(speakers, gains, frame(packets[4], 5), now);
  EXPECT_EQ(speaker().state, State::Buffering) << "far behind restarts";
  EXPECT_TRUE(speaker().queue.contains(5));
}

TEST_F(Jitter, ADuplicateReplacesTheQueuedPacket) {
  push(40);
  push_frame(speakers, gains, frame(Bytes{}, 40), now);
  EXPECT_EQ(speaker().queue.size(), 1u);
  // The count stays at 960 because the replaced packet's samples are taken off before the new
  // ones, 960 for an empty payload, are added.
  EXPECT_EQ(speaker().queued, 960u);
  EXPECT_TRUE(speaker().queue.at(40).payload.empty());
}

TEST_F(Jitter, AFloodedSpeakerHoldsAtMostFourHundredMilliseconds) {
  for (std::uint64_t s = 0; s < 60; s += 2) {
    push(s);
    // The limit covers decoded samples still waiting as well as queued packets.
    ASSERT_LE(speaker().queued + speaker().pending.size(), kQueueLimit);
  }
  // 30 packets are 28800 samples and the limit is 19200, or 20 packets. Numbers 0 to 18 go, and
  // dropping them moves last_consumed as playing would.
  EXPECT_EQ(speaker().queued, kQueueLimit);
  // 30 packets of 960: the oldest 10 were dropped undecoded.
  EXPECT_EQ(speaker().last_consumed, 18u);
  EXPECT_EQ(speaker().queue.begin()->first, 20u);
}

TEST_F(Jitter, ARunEmptyQueueConcealsSixBlocksThenBuffersAgain) {
  push(0);
  push(2);
  push(4);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pull()) << "real block " << i;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pull()) << "concealment block " << i;
    EXPECT_EQ(speaker().concealed_ms, unsigned(10 * (i + 1)));
  }
  // After 60 ms of concealment the seventh pull gives up, and the speaker has to fill its
  // prebuffer again.
  EXPECT_FALSE(pull());
  EXPECT_EQ(speaker().state, State::Buffering);
  EXPECT_FALSE(pull());
  // A later packet is heard once the prebuffer condition holds again.
  push(6);
  now += 60ms;
  EXPECT_TRUE(pull());
  EXPECT_EQ(speaker().last_consumed, 6u);
}

TEST_F(Jitter, AnUndecodablePacketIsConcealedForItsOwnDuration) {
  logging::CaptureForTest logs;
  // TOC of two 10 ms frames of equal size (960 samples) with an odd body: invalid.
  const Bytes broken = {0x01, 0xAA, 0xBB, 0xCC};
  // The count is read from the packet's header, so it holds even though the body cannot be
  // decoded. Two pulls then use up exactly those 960 samples.
  EXPECT_EQ(packet_samples(broken), 960u);
  push_frame(speakers, gains, frame(broken, 0, 7, true), now);
  EXPECT_TRUE(pull());
  EXPECT_TRUE(pull());
  EXPECT_EQ(speaker().state, State::Stopped);
  // -4 is OPUS_INVALID_PACKET.
  EXPECT_TRUE(logs.contains("voice: opus_decode_float failed: -4"));
}

TEST_F(Jitter, AnEmptyPacketIsConcealedForTheTwentyMillisecondsItIsCounted) {
  // The decoder conceals an empty packet for as long as the room it is given: given all of
  // it, 120 ms came out of a packet counted as 20 ms, past the 400 ms the buffer may hold.
  push_frame(speakers, gains, frame(Bytes{}, 0, 7, true), now);
  EXPECT_EQ(speaker().queued, 960u);
  EXPECT_TRUE(pull());
  // 960 concealed samples less the 480 just played leave one block at most.
  EXPECT_LE(speaker().pending.size(), kBlock);
  EXPECT_TRUE(pull());
  EXPECT_EQ(speaker().state, State::Stopped);
  EXPECT_FALSE(pull());
}

TEST_F(Jitter, SampleCountsOfOddPackets) {
  // 960 is also the fallback for packets whose length cannot be read or is not allowed.
  EXPECT_EQ(packet_samples(Bytes{}), 960u);
  EXPECT_EQ(packet_samples(packets[0]), 960u);
  EXPECT_EQ(packet_samples(Bytes{0x03}), 960u);  // code 3 without its frame-count byte
  EXPECT_EQ(packet_samples(Bytes{0x03, 0x00}), 960u);  // 0 frames
  EXPECT_EQ(packet_samples(Bytes{0x03, 0x02}), 960u);   // two 10 ms frames
  EXPECT_EQ(packet_samples(Bytes{0x0B, 0x02}), 1920u);  // two 20 ms frames
  EXPECT_EQ(packet_samples(Bytes{0x0B, 0x07}), 960u);   // 140 ms is more than a packet may hold
}

TEST_F(Jitter, MutedSpeakersAreNotBufferedButTheLoopbackIs) {
  // A gain of exactly 0 drops the packet before a speaker is made, while 0.5 still buffers. The
  // loopback ignores its entry and waits 300 ms instead of 60.
  gains[7] = 0.0f;
  gains[8] = 0.5f;
  gains[kLoopbackSession] = 0.0f;
  push(0, false, 7);
  push(0, false, 8);
  push(0, false, kLoopbackSession);
  EXPECT_FALSE(speakers.contains(7));
  EXPECT_TRUE(speakers.contains(8));
  ASSERT_TRUE(speakers.contains(kLoopbackSession));
  EXPECT_EQ(speaker(kLoopbackSession).prebuffer, 300ms);
  EXPECT_EQ(speaker(8).prebuffer, 60ms);
}

TEST_F(Jitter, ASilentSpeakerStopsAfterOneSecond) {
  push(0);
  now += 60ms;
  // Ends after two real blocks and six concealed ones; the clock stands still meanwhile.
  while (pull()) {
  }
  ASSERT_EQ(speaker().state, State::Buffering);
  now += 1001ms;
  EXPECT_FALSE(pull());
  EXPECT_EQ(speaker().state, State::Stopped);
  push(1000);  // a stopped speaker restarts on any packet
  EXPECT_EQ(speaker().state, State::Buffering);
}

}  // namespace
}  // namespace krvn::voice::audio
