/*
 * Paces transfers by telling each caller how long to pause for the bytes it just took, counted
 * against one window that all callers share under the mutex.
 */
#include <algorithm>
#include <limits>

#include "updater/download_file.hpp"

namespace krvn::updater {

namespace {

constexpr auto kLongestPause = std::chrono::milliseconds(500);

}  // namespace

BandwidthLimiter::BandwidthLimiter(std::uint64_t rate_bps)
    : rate_bps_(rate_bps), window_start_(Clock::now()) {}

BandwidthLimiter::Clock::duration BandwidthLimiter::throttle_at(std::uint64_t bytes,
                                                                Clock::time_point now) {
  const std::uint64_t rate = rate_bps_.load(std::memory_order_relaxed);
  if (rate == 0) return Clock::duration::zero();

  std::uint64_t over = 0;
  {
    std::lock_guard lock(mutex_);
    // Excess is not carried over: a window of a second or more restarts at zero bytes.
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      window_bytes_ = 0;
    }
    window_bytes_ += bytes;
    // The 1 ms floor gives a fresh window a small allowance: at 1,000,000 bytes/s, a first piece
    // of 200,000 bytes is allowed 1,000 and pauses for 199 ms.
    const double elapsed =
        std::max(std::chrono::duration<double>(now - window_start_).count(), 0.001);
    const double allowed_real = elapsed * static_cast<double>(rate);
    // 2^64 as a double: anything at or above it does not fit.
    const std::uint64_t allowed =
        allowed_real >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                               : static_cast<std::uint64_t>(allowed_real);
    if (window_bytes_ > allowed) over = window_bytes_ - allowed;
  }
  if (over == 0) return Clock::duration::zero();
  const std::chrono::duration<double> pause(static_cast<double>(over) / static_cast<double>(rate));
  if (pause >= kLongestPause) return kLongestPause;
  return std::chrono::duration_cast<Clock::duration>(pause);
}

}  // namespace krvn::updater
