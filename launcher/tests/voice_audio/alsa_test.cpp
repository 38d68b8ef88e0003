#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/temp_home.hpp"
#include "voice/audio/device.hpp"

namespace krvn::voice::audio {
namespace {

using namespace std::chrono_literals;

// ALSA reads ~/.asoundrc at its first use: the default PCM is the "null" device here, which
// takes and gives any format and never blocks.
struct Alsa : ::testing::Test {
  testing::TempHome home;
  void SetUp() override {
    std::ofstream(home.path() / "home" / ".asoundrc") << "pcm.!default { type null }\n";
  }
};

TEST_F(Alsa, OpensAndStreamsOnTheNullDevice) {
  auto host = make_alsa_host();
  auto all = host->devices();
  ASSERT_TRUE(all) << all.error();
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(*all->front()->name(), "default");
  bool has_null = false;
  for (auto& d : *all) has_null |= *d->name() == "null";
  EXPECT_TRUE(has_null);

  auto in_dev = host->default_input();
  auto out_dev = host->default_output();
  ASSERT_TRUE(in_dev && out_dev);
  auto in_cfg = in_dev->default_input_config();
  auto out_cfg = out_dev->default_output_config();
  ASSERT_TRUE(in_cfg) << in_cfg.error();
  ASSERT_TRUE(out_cfg) << out_cfg.error();
  EXPECT_EQ(in_cfg->rate, 48000u);
  EXPECT_EQ(in_cfg->format, SampleFormat::F32);
  EXPECT_EQ(in_cfg->format_name, "FLOAT_LE");
  EXPECT_EQ(out_cfg->channels, 2);

  std::atomic<std::size_t> captured{0};
  std::atomic<std::size_t> rendered{0};
  std::atomic<int> errors{0};
  auto input = host->build_input(
      *in_dev, *in_cfg, [&](const void*, std::size_t n) { captured += n; },
      [&](StreamErrorKind, std::string) { ++errors; });
  ASSERT_TRUE(input) << input.error();
  auto output = host->build_output(
      *out_dev, *out_cfg,
      [&](void* data, std::size_t n) {
        std::fill_n(static_cast<float*>(data), n, 0.25f);
        rendered += n;
      },
      [&](StreamErrorKind, std::string) { ++errors; });
  ASSERT_TRUE(output) << output.error();
  ASSERT_TRUE((*input)->start());
  ASSERT_TRUE((*output)->start());
  std::this_thread::sleep_for(500ms);
  input->reset();
  output->reset();
  const std::size_t got_in = captured.load();
  const std::size_t got_out = rendered.load();
  // Half a second of stereo at 48 kHz is 48000 samples: streamed, and held to real time.
  EXPECT_GT(got_in, 4800u);
  EXPECT_GT(got_out, 4800u);
  EXPECT_LT(got_in, 48000u * 4);
  EXPECT_LT(got_out, 48000u * 4);
  EXPECT_EQ(errors.load(), 0);
  // Released streams stop calling back.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(captured.load(), got_in);
}

}  // namespace
}  // namespace krvn::voice::audio
