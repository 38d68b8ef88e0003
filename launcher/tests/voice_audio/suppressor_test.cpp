#include "voice/audio/suppressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace krvn::voice::audio {
namespace {

// Both engines behind the adapter keep its promises; the launcher uses the first.
class NoiseSuppressorEngine : public ::testing::TestWithParam<SuppressorEngine> {
 protected:
  // Energy of frames `from`.. of what the suppressor makes of `count` frames of `make(i)`.
  template <class Make>
  std::pair<double, double> run(Make make, int count, int from) {
    auto ns = NoiseSuppressor::create(GetParam());
    EXPECT_TRUE(ns);
    double in_e = 0, out_e = 0;
    std::array<float, kSuppressorFrame> in{}, out{};
    for (int f = 0; f < count; ++f) {
      for (std::size_t i = 0; i < in.size(); ++i) in[i] = make(i);
      ns->process(in, out);
      for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_TRUE(std::isfinite(out[i]));
        if (f >= from) {
          in_e += double(in[i]) * in[i];
          out_e += double(out[i]) * out[i];
        }
      }
    }
    return {in_e, out_e};
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, NoiseSuppressorEngine,
                         ::testing::Values(SuppressorEngine::Speex, SuppressorEngine::Webrtc),
                         [](const ::testing::TestParamInfo<SuppressorEngine>& info) {
                           std::string name(suppressor_name(info.param));
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST_P(NoiseSuppressorEngine, SilenceStaysNearSilence) {
  auto [in, out] = run([](std::size_t) { return 0.0f; }, 100, 0);
  EXPECT_EQ(in, 0.0);
  // Less than one 16-bit step per sample on average.
  EXPECT_LT(out / (100.0 * kSuppressorFrame), 1.0);
}

TEST_P(NoiseSuppressorEngine, WhiteNoiseLosesAtLeastTenDecibels) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1000.0f);  // 16-bit scale
  auto [in, out] = run([&](std::size_t) { return noise(rng); }, 300, 100);
  EXPECT_LT(out, in / 10.0) << "in " << in << " out " << out;
}

TEST_P(NoiseSuppressorEngine, OutOfRangeAndNaNInputGiveFiniteOutput) {
  auto [in, out] = run(
      [&](std::size_t i) {
        if (i % 3 == 0) return std::nanf("");
        return i % 2 ? 1e9f : -1e9f;
      },
      10, 0);
  (void)in;
  EXPECT_TRUE(std::isfinite(out));
}

}  // namespace
}  // namespace krvn::voice::audio
