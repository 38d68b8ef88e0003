/*
 * Feeds the rate converter known signals and compares the sample count, the error text or the
 * waveform with values worked out from the two rates. Creation yields either a converter or an
 * error string, so the result is tested before it is used. The converter keeps input between calls
 * and gives output in steps of a whole chunk, so a signal may arrive cut into pieces as long as
 * the pieces follow each other in order.
 */
#include "voice/audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace krvn::voice::audio {
namespace {

// The index from is the block's first sample within a longer signal, so blocks made separately
// join without a phase jump: from = 441 continues exactly where a first block of 441 samples
// stopped.
std::vector<float> sine(std::size_t n, double freq, double rate, std::size_t from = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * double(from + i) / rate));
  }
  return out;
}

TEST(Resampler, EqualRatesPassThroughWithoutDelay) {
  auto r = Resampler::create(48000, 48000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passthrough());
  const std::vector<float> in = {0.1f, -0.2f, 0.3f};
  std::vector<float> out;
  r->resample(in, out);
  EXPECT_EQ(out, in);
}

TEST(Resampler, ARatioThatIsNotFiniteAndPositiveIsRefused) {
  struct Case {
    std::uint32_t in, out;
  };
  // An output rate of 0, and an input rate of 0 (an infinite ratio).
  for (const Case& c : {Case{44100, 0}, Case{0, 48000}}) {
    auto r = Resampler::create(c.in, c.out);
    ASSERT_FALSE(r) << c.in << " " << c.out;
    // Only the prefix naming both rates is fixed; the reason after the colon may change freely.
    const std::string want = "resampler " + std::to_string(c.in) + "\u2192" + std::to_string(c.out) + ": ";
    EXPECT_EQ(r.error().substr(0, want.size()), want) << r.error();
  }
}

TEST(Resampler, WorksInWholeChunksAndKeepsTheRemainder) {
  auto r = Resampler::create(44100, 48000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunk(), 441u);
  std::vector<float> out;
  auto in = sine(441, 440, 44100);
  r->resample(std::span(in).first(440), out);
  EXPECT_TRUE(out.empty());  // less than one chunk waits
  r->resample(std::span(in).subspan(440), out);
  EXPECT_EQ(out.size(), 480u);  // one more sample gives the whole step at once
  // Over a second the count follows the ratio.
  std::size_t total = out.size();
  for (int i = 1; i < 100; ++i) {
    out.clear();
    // Together with the first chunk this makes 100 * 441 = 44100 input samples, one second, hence
    // 48000 expected outputs.
    auto more = sine(441, 440, 44100, 441u * unsigned(i));
    r->resample(more, out);
    total += out.size();
  }
  EXPECT_NEAR(double(total), 48000.0, 2.0);
}

TEST(Resampler, ASineKeepsItsShapeBothWays) {
  struct Case {
    std::uint32_t in, out;
  };
  for (const Case& c : {Case{44100, 48000}, Case{48000, 44100}, Case{16000, 48000}, Case{48000, 22050}}) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
    auto r = Resampler::create(c.in, c.out);
    ASSERT_TRUE(r);
    auto in = sine(c.in / 2, 300, c.in);
    std::vector<float> out;
    r->resample(in, out);
    // The converter runs two input samples behind: compare against the delayed sine.
    const double delay = 2.0 / c.in;
    double worst = 0;
    // The first 100 outputs are skipped because the input starts abruptly: before the delay has
    // passed, the reference sine is taken at negative times that were never fed in.
    for (std::size_t j = 100; j < out.size(); ++j) {
      const double t = double(j) / c.out - delay;
      worst = std::max(worst, std::fabs(out[j] - 0.5 * std::sin(2 * std::numbers::pi * 300 * t)));
    }
    EXPECT_LT(worst, 0.01);
  }
}

TEST(Resampler, AResetBehavesAsAFreshOneAndLowRatesUseOneSampleChunks) {
  auto a = Resampler::create(44100, 48000);
  auto b = Resampler::create(44100, 48000);
  ASSERT_TRUE(a && b);
  // 1000 samples are two chunks of 441 plus 118 still waiting, so the reset has both past signal
  // and an unfinished chunk to forget.
  auto noise = sine(1000, 1234, 44100);
  std::vector<float> junk, fa, fb;
  a->resample(noise, junk);
  a->reset();
  auto in = sine(882, 300, 44100);
  a->resample(in, fa);
  b->resample(in, fb);
  EXPECT_EQ(fa, fb);

  auto low = Resampler::create(150, 48000);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->chunk(), 1u);
  std::vector<float> out;
  const float one = 0.5f;
  // One sample at 150 Hz lasts as long as 48000 / 150 = 320 output samples; one either way is
  // accepted.
  low->resample(std::span(&one, 1), out);
  EXPECT_GE(out.size(), 319u);
  EXPECT_LE(out.size(), 321u);
}

}  // namespace
}  // namespace krvn::voice::audio
