/*
 * Checks how a bandwidth limit turns byte counts into pauses, first on the limiter alone and then
 * inside running downloads. The limiter tests pass made-up times to throttle_at, so they wait for
 * nothing. The download tests start download_file as a coroutine, watch its progress counter from
 * the test thread, and then change the rate or set the cancel signal through the shared context.
 */
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "download_fixture.hpp"

namespace krvn::updater::test {
namespace {

using namespace std::chrono_literals;
using Clock = BandwidthLimiter::Clock;

// One call to throttle_at. Steps of a case share one limiter, so the bytes of earlier steps still
// count while their window lasts.
struct ThrottleStep {
  Clock::duration at;  // since the limiter was made
  std::uint64_t bytes;
  Clock::duration pause;  // expected, to the millisecond
};

struct ThrottleCase {
  const char* name;
  std::uint64_t rate;
  std::vector<ThrottleStep> steps;
};

TEST(BandwidthLimiterTest, PausesFollowTheOneSecondWindow) {
  // The pause is the time the window's bytes need at the rate, less the time elapsed, capped at
  // 500 ms. At 1048576 B/s, 524288 bytes need 500 ms, so at 250 ms the pause is 250 ms; 262144
  // more make 750 ms, so at 500 ms it is 250 ms again.
  const std::vector<ThrottleCase> cases = {
      {"no limit never pauses", 0, {{0ms, 1u << 30, 0ms}, {1ms, 1u << 30, 0ms}}},
      {"one big chunk at a slow rate pauses at most 500 ms", 1024, {{0ms, 65536, 500ms}}},
      {"within the rate no pause", 1048576, {{500ms, 262144, 0ms}, {750ms, 262144, 0ms}}},
      {"ahead of the rate pauses the difference",
       1048576,
       {{250ms, 524288, 250ms}, {500ms, 262144, 250ms}}},
      {"a new window forgets the old bytes", 1048576, {{100ms, 1048576, 500ms}, {1100ms, 1000, 0ms}}},
      {"elapsed time counts at least 1 ms", 1000000, {{0ms, 2000, 1ms}}},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    BandwidthLimiter limiter(c.rate);
    for (const auto& step : c.steps) {
      const auto pause = limiter.throttle_at(step.bytes, start + step.at);
      // The start is read just before the limiter is made, so the two clocks can differ slightly;
      // hence the tolerance.
      EXPECT_NEAR(millis(pause),
                  millis(step.pause), 2.0)
          << c.name << " at " << millis(step.at);
    }
  }
}

TEST(BandwidthLimiterTest, ANewRateKeepsTheWindow) {
  const auto start = Clock::now();
  BandwidthLimiter limiter(1000);
  // An exact comparison works here because the 500 ms result is also the cap, which hides a small
  // clock difference.
  EXPECT_EQ(limiter.throttle_at(1000, start + 500ms), 500ms);
  limiter.set_rate(4000);
  // Same window: 1500 bytes after 0.6 s are within 4000 B/s.
  EXPECT_EQ(limiter.throttle_at(500, start + 600ms), Clock::duration::zero());
  limiter.set_rate(0);
  EXPECT_EQ(limiter.throttle_at(1u << 30, start + 700ms), Clock::duration::zero());
}

class LimitedDownloadTest : public DownloadTest {};

// A download crawling at 64 KiB/s only finishes in time when the lifted limit reaches it
// while it runs.
TEST_F(LimitedDownloadTest, LiftingTheLimitReachesARunningDownload) {
  // 16 MiB at 64 KiB/s takes 256 s, far beyond the 60 s allowed below.
  const std::string content = pattern(16 << 20);
  server_.on("GET", "/f", [&content](const httplib::Request&, httplib::Response& res) {
    send_body(res, 200, content, true, 65536);
  });
  context_ = make_context(65536);
  auto pending = asio::co_spawn(asio::make_strand(runtime::io()),
                                download_file(install_, context_, manifest_file("big", content)),
                                asio::use_future);
  ASSERT_TRUE(eventually([&] { return downloaded() > 0; }));
  EXPECT_NE(pending.wait_for(1s), std::future_status::ready);
  // An eighth is 2 MiB, about 32 s of work at the limit, so passing it within about a second would
  // mean the limit is not applied.
  EXPECT_LT(downloaded(), content.size() / 8);
  context_->limiter->set_rate(0);
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(pending.get().has_value());
  EXPECT_EQ(read_bytes(install_ / "big"), content);
}

// Cancelled in the middle of a throttled download: it stops although its transfer sits in a
// limiter pause, and every byte it counted is in the partial file, ready to be resumed.
TEST_F(LimitedDownloadTest, CancelDuringAPauseKeepsEveryCountedByte) {
  const std::string content = pattern(4 << 20);
  server_.on("GET", "/f", [&content](const httplib::Request&, httplib::Response& res) {
    send_body(res, 200, content, true, 4096);
  });
  context_ = make_context(64 * 1024);
  auto pending = asio::co_spawn(asio::make_strand(runtime::io()),
                                download_file(install_, context_, manifest_file("slow", content)),
                                asio::use_future);
  // More than one second's allowance has arrived, so the limiter is already holding the transfer
  // back; the whole file would take 64 s.
  ASSERT_TRUE(eventually([&] { return downloaded() > 64 * 1024; }));
  context_->cancel->set();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), AppError::cancelled());
  const auto kept = read_bytes(partial_path(install_ / "slow"));
  ASSERT_TRUE(kept.has_value());
  // Holds only if a chunk that is counted is also written before the cancel ends the job.
  EXPECT_EQ(kept->size(), downloaded());
  EXPECT_TRUE(*kept == content.substr(0, kept->size()));
}

}  // namespace
}  // namespace krvn::updater::test
