#include "voice/audio/parker.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace krvn::voice::audio {
namespace {
constexpr std::int32_t kEmpty = 0;
constexpr std::int32_t kNotified = 1;
constexpr std::int32_t kParked = -1;

// A null limit waits until a wake.
void futex_wait(std::atomic<std::int32_t>& word, std::int32_t expected, const timespec* limit) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit,
          nullptr, 0);
}
}  // namespace

void Parker::park_for(std::chrono::nanoseconds limit) {
  // Notified -> empty returns at once; empty -> parked sleeps.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  if (limit.count() > 0) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(limit.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(limit.count() % 1'000'000'000);
    futex_wait(state_, kParked, &ts);
  }
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::park() {
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  // A spurious return of the futex (a signal, a stale word) only costs one more look at the work.
  futex_wait(state_, kParked, nullptr);
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::unpark() {
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) {
    syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

}  // namespace krvn::voice::audio
