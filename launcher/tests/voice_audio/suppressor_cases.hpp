// The adapter's promises, checked for any engine behind it: the launcher's tests instantiate
// them for speexdsp's, bench/ for WebRTC's.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <expected>
#include <ostream>
#include <random>
#include <string>
#include <utility>

#include "voice/audio/suppressor.hpp"

namespace krvn::voice::audio {
namespace {

struct SuppressorCase {
  const char* name;
  std::expected<NoiseSuppressor, std::string> (*create)();
};

// CTest's test names carry the printed parameter: the engine's name, not the row's bytes.
void PrintTo(const SuppressorCase& row, std::ostream* os) { *os << row.name; }

std::string suppressor_case_name(const ::testing::TestParamInfo<SuppressorCase>& info) {
  return info.param.name;
}

class NoiseSuppressorEngine : public ::testing::TestWithParam<SuppressorCase> {
 protected:
  // Energy of frames `from`.. of what the suppressor makes of `count` frames of `make(i)`.
  template <class Make>
  std::pair<double, double> run(Make make, int count, int from) {
    auto ns = GetParam().create();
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
