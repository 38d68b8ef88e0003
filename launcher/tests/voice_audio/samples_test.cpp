/*
 * Exercises the sample path between a device and the engine: interleaved device samples become
 * mono floats in a ring, and floats from a ring become device samples. The input side averages the
 * channels of a frame and wakes the waiting thread; the output side copies one float to each
 * channel, pads a shortage with silence and counts it as one underrun. Many tests run a block on a
 * single thread against a small ring, so the results can be checked exactly. Those about
 * concurrent access or waking run a second thread, which is joined before the test ends.
 */
#include "voice/audio/callbacks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace krvn::voice::audio {
namespace {

// Sends the values through a ring and one mono output block, returning what a device of format T
// would receive. The ring has 16 slots, so a longer list would lose its end and come back padded
// with silence. T can't be deduced and has to be named by the caller.
template <class T>
std::vector<T> play(std::initializer_list<float> xs) {
  SampleRing ring(16);
  ring.push(std::data(xs), xs.size());
  std::atomic<std::uint32_t> underruns{0};
  Parker wake;
  std::vector<T> out(xs.size());
  output_block(out.data(), out.size(), 1, ring, underruns, wake);
  return out;
}

TEST(SampleConversion, OutputOfFullScaleAndBeyondPerIntegerFormat) {
  // +1.0, -1.0, +2.0, 0.004, -0.004, NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scale is 128 with saturation: 1.0 gives 128, held at 127, while -1.0 fits as -128.
  // Fractions are cut toward zero, so 0.004 * 128 = 0.512 becomes 0, where rounding would give 1.
  EXPECT_EQ(play<std::int8_t>({1.0f, -1.0f, 2.0f, 0.004f, -0.004f, nan}),
            (std::vector<std::int8_t>{127, -128, 127, 0, 0, 0}));
  // The offset of 128 is added after the cut to an integer. Adding it first would turn -0.004 into
  // 127.488 and then 127, not 128.
  EXPECT_EQ(play<std::uint8_t>({1.0f, -1.0f, 2.0f, 0.004f, -0.004f, nan}),
            (std::vector<std::uint8_t>{255, 0, 255, 128, 128, 128}));
  EXPECT_EQ(play<std::int16_t>({1.0f, -1.0f, 2.0f, nan}),
            (std::vector<std::int16_t>{32767, -32768, 32767, 0}));
  EXPECT_EQ(play<std::uint16_t>({1.0f, -1.0f, 2.0f, nan}),
            (std::vector<std::uint16_t>{65535, 0, 65535, 32768}));
  // 2147483647 has no exact float, so full scale computes as 2^31 and has to be held to the
  // integer range. 0.5 gives exactly 2^30.
  EXPECT_EQ(play<std::int32_t>({1.0f, -1.0f, 2.0f, -2.0f, nan, 0.5f}),
            (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1, 0,
                                       1073741824}));
  // The float formats pass NaN through.
  auto f = play<float>({0.25f, nan});
  EXPECT_EQ(f[0], 0.25f);
  // NaN is unequal even to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(f[1]));
  auto d = play<double>({-0.5f, nan});
  EXPECT_EQ(d[0], -0.5);
  EXPECT_TRUE(std::isnan(d[1]));
}

TEST(SampleConversion, InputCodes) {
  EXPECT_EQ(to_engine(std::uint8_t{128}), 0.0f);
  EXPECT_EQ(to_engine(std::uint16_t{32768}), 0.0f);
  // The divisor is 32768, which makes the lowest code exactly -1.0 and leaves the highest one step
  // short: 32767 / 32768.
  EXPECT_EQ(to_engine(std::int16_t{32767}), 0.999969482421875f);
  EXPECT_EQ(to_engine(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(to_engine(std::int8_t{-128}), -1.0f);
  EXPECT_EQ(to_engine(std::uint8_t{0}), -1.0f);
  EXPECT_EQ(to_engine(std::int32_t{std::numeric_limits<std::int32_t>::min()}), -1.0f);
  // 2147483647 rounds to 2^31 as a float: full scale reads as 1.0 here.
  EXPECT_EQ(to_engine(std::int32_t{std::numeric_limits<std::int32_t>::max()}), 1.0f);
  EXPECT_EQ(to_engine(0.1), 0.1f);
}

TEST(InputCallback, DownmixesAndDropsWhatTheRingCannotTake) {
  struct Case {
    const char* name;
    std::vector<float> block;  // interleaved f32
    std::size_t channels;
    std::size_t room;  // ring capacity
    std::vector<float> stored;
  };
  // A frame is stored as the mean of its channels: (0.5 + 0.25) / 2 = 0.375. With too little room
  // the earliest frames stay and the later ones are lost. Three samples in stereo make one frame,
  // (0.2 + 0.4) / 2 = 0.3, and the 0.9 is ignored.
  const std::vector<Case> cases = {
      {"stereo 0.5/-0.5 cancels", {0.5f, -0.5f, 0.5f, 0.25f}, 2, 8, {0.0f, 0.375f}},
      {"mono passes unchanged", {0.1f, -0.7f, 0.3f}, 1, 8, {0.1f, -0.7f, 0.3f}},
      {"partial room keeps the first frames", {0.1f, 0.2f, 0.3f, 0.4f}, 1, 2, {0.1f, 0.2f}},
      {"an odd tail sample is no frame", {0.2f, 0.4f, 0.9f}, 2, 8, {0.3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleRing ring(c.room);
    Parker wake;
    input_block(c.block.data(), c.block.size(), c.channels, ring, wake);
    std::vector<float> got(ring.occupied());
    ring.pop(got.data(), got.size());
    // The sizes must agree before the loop, which indexes the expected samples by the received
    // count.
    ASSERT_EQ(got.size(), c.stored.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.stored[i]) << i;
  }
}

TEST(InputCallback, AFullRingDropsTheBlockButStillWakesTheThread) {
  SampleRing ring(2);
  const float fill[2] = {0.5f, 0.5f};
  ring.push(fill, 2);
  Parker wake;
  const std::int16_t block[4] = {100, 200, 300, 400};
  input_block(block, 4, 1, ring, wake);
  EXPECT_EQ(ring.occupied(), 2u);
  // The wake is kept: the next park returns at once.
  const auto before = std::chrono::steady_clock::now();
  // A lost wake would make this wait the full five seconds and miss the four-second limit below.
  wake.park_for(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
}

TEST(OutputCallback, ShortRingsCountOneUnderrunAndSilenceTheRest) {
  struct Case {
    const char* name;
    std::size_t queued;  // samples of 0.5 waiting
    std::uint32_t underruns;
  };
  // Blocks of F = 4 stereo frames in u8 and u16.
  for (const Case& c : {Case{"empty", 0, 1}, Case{"F-1", 3, 1}, Case{"exactly F", 4, 0},
                        Case{"more than F", 6, 0}}) {
    SCOPED_TRACE(c.name);
    for (int fmt = 0; fmt < 2; ++fmt) {
      SampleRing ring(8);
      std::vector<float> half(c.queued, 0.5f);
      ring.push(half.data(), half.size());
      std::atomic<std::uint32_t> underruns{0};
      Parker wake;
      std::vector<unsigned> got;
      if (fmt == 0) {
        // 7 is neither the played nor the silent code, so a sample the callback left unwritten
        // shows up.
        std::vector<std::uint8_t> out(8, 7);
        output_block(out.data(), out.size(), 2, ring, underruns, wake);
        got.assign(out.begin(), out.end());
      } else {
        std::vector<std::uint16_t> out(8, 7);
        output_block(out.data(), out.size(), 2, ring, underruns, wake);
        got.assign(out.begin(), out.end());
      }
      // Unsigned formats have their zero level at mid-range: 0.5 becomes 128 + 64 = 192 in u8 and
      // 32768 + 16384 = 49152 in u16, and silence is the midpoint itself.
      const unsigned played = fmt == 0 ? 192u : 49152u;
      const unsigned quiet = fmt == 0 ? 0x80u : 0x8000u;
      for (std::size_t i = 0; i < got.size(); ++i) {
        // i / 2 is the stereo frame. With 3 samples queued, outputs 0 to 5 are played and 6 and 7
        // are silent.
        EXPECT_EQ(got[i], i / 2 < c.queued ? played : quiet) << "format " << fmt << " sample " << i;
      }
      // The count is per block, not per missing frame: an empty ring lacks four frames and still
      // adds one.
      EXPECT_EQ(underruns.load(), c.underruns);
      EXPECT_EQ(ring.occupied(), c.queued > 4 ? c.queued - 4 : 0);
    }
  }
}

// The mixer fills the ring while the device takes blocks from it: the count of underruns
// must agree with the blocks that really came out short, whatever moment the mixer writes.
TEST(OutputCallback, ABlockFilledWhileItIsTakenIsNoUnderrun) {
  SampleRing ring(64);
  std::atomic<bool> done{false};
  // Pushing single samples without a pause lets the ring grow at any point inside the reader's
  // block, which larger, rarer pushes would seldom do.
  std::thread mixer([&] {
    const float one = 0.5f;
    while (!done.load(std::memory_order_relaxed)) (void)ring.push(&one, 1);
  });
  std::atomic<std::uint32_t> underruns{0};
  Parker wake;
  std::uint32_t short_blocks = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    std::int16_t out[8];
    output_block(out, 8, 1, ring, underruns, wake);
    // Queued samples come out as 16384, so a zero can only be padding. Padding goes at the end of
    // a block, so the last sample alone tells whether it was short.
    short_blocks += out[7] == 0 ? 1u : 0u;  // the last frame silent: the ring ran dry
  }
  // The thread uses the ring and the flag on this stack, so it must stop and be joined before they
  // are destroyed.
  done.store(true);
  mixer.join();
  EXPECT_EQ(underruns.load(), short_blocks);
}

TEST(Callbacks, EveryEngineFormatHasBothMembersAndOthersAreRefused) {
  auto wake = std::make_shared<Parker>();
  auto underruns = std::make_shared<std::atomic<std::uint32_t>>(0);
  for (auto format : {SampleFormat::I8, SampleFormat::U8, SampleFormat::I16, SampleFormat::U16,
                      SampleFormat::I32, SampleFormat::F32, SampleFormat::F64}) {
    SCOPED_TRACE(std::string(format_name(format)));
    auto [producer, consumer] = make_ring(64);
    // A channel count of 0 acts as mono: each sample takes one ring slot, as the occupancy check
    // below confirms.
    auto input = make_input_callback(format, producer, wake, 0);
    auto output = make_output_callback(format, consumer, underruns, wake, 0);
    ASSERT_TRUE(input && output);
    // Silence in, silence out, whatever the format's width.
    std::array<std::uint8_t, 64> block{};
    if (format == SampleFormat::U8) block.fill(0x80);
    // The block is 64 bytes in each format, so the callbacks take 64 samples for the 8-bit ones,
    // exactly the ring's capacity, but only 8 for F64.
    const std::size_t count = block.size() / sample_bytes(format);
    (*input)(block.data(), count);
    ASSERT_EQ(consumer.ring->occupied(), count);
    std::array<std::uint8_t, 64> played{};
    // The filler differs from the input bytes, so a callback that writes nothing or stops early
    // can't pass the comparison.
    played.fill(0x55);
    (*output)(played.data(), count);
    EXPECT_EQ(played, block);
  }
  auto [producer, consumer] = make_ring(4);
  EXPECT_FALSE(make_input_callback(SampleFormat::Unsupported, producer, wake, 1));
  EXPECT_FALSE(make_output_callback(SampleFormat::Unsupported, consumer, underruns, wake, 1));
}

TEST(SampleRing, WrapsAroundInTwoRuns) {
  SampleRing ring(5);
  float out[5];
  // Three does not divide five, so the start moves each round, modulo five through 0, 3, 1, 4, 2,
  // and a block meets the end of the storage at different points.
  for (int round = 0; round < 7; ++round) {
    const float in[3] = {float(round), float(round) + 0.25f, float(round) + 0.5f};
    ASSERT_EQ(ring.push(in, 3), 3u);
    ASSERT_EQ(ring.free_slots(), 2u);
    ASSERT_EQ(ring.pop(out, 5), 3u);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[2], in[2]);
  }
  const float many[7] = {1, 2, 3, 4, 5, 6, 7};
  // A push larger than the room stores the first samples and returns how many it took; 6 and 7 are
  // dropped.
  EXPECT_EQ(ring.push(many, 7), 5u);
  EXPECT_EQ(ring.pop(out, 5), 5u);
  EXPECT_EQ(out[4], 5.0f);
}

TEST(SampleRing, OneProducerAndOneConsumerKeepEverySampleInOrder) {
  // 97 is prime, so chunks of 13 and reads of up to 31 keep meeting the ring's end at changing
  // offsets.
  SampleRing ring(97);
  // Each sample carries its own index. Floats hold integers exactly up to 2^24, so 200000 stays
  // distinguishable from its neighbours.
  constexpr int kTotal = 200000;
  std::thread producer([&] {
    int next = 0;
    while (next < kTotal) {
      float chunk[13];
      int n = 0;
      for (; n < 13 && next + n < kTotal; ++n) chunk[n] = static_cast<float>(next + n);
      // The ring may take only part of a chunk. Advancing by the number stored makes the next
      // chunk begin with the first refused sample, so nothing is skipped or sent twice.
      next += static_cast<int>(ring.push(chunk, static_cast<std::size_t>(n)));
    }
  });
  int expected = 0;
  bool ordered = true;
  while (expected < kTotal) {
    float out[31];
    const std::size_t got = ring.pop(out, 31);
    for (std::size_t i = 0; i < got; ++i) ordered &= out[i] == static_cast<float>(expected++);
  }
  producer.join();
  EXPECT_TRUE(ordered);
}

TEST(Parker, AnUnparkBeforeTheParkIsKeptOnceAndATimedParkEnds) {
  Parker p;
  p.unpark();
  p.unpark();  // two before a park still count as one
  const auto t0 = std::chrono::steady_clock::now();
  p.park_for(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  const auto t1 = std::chrono::steady_clock::now();
  // The park above used up the single kept wake, so this one has to wait its time out. A second
  // kept wake would end it at once; the 5 ms of slack is for timer precision.
  p.park_for(std::chrono::milliseconds(30));
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(25));

  // The wake normally arrives while the main thread is parked. Should it come earlier it is kept,
  // so the check holds in either order.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.unpark();
  });
  const auto t2 = std::chrono::steady_clock::now();
  p.park_for(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - t2, std::chrono::seconds(5));
  waker.join();
}

}  // namespace
}  // namespace krvn::voice::audio
