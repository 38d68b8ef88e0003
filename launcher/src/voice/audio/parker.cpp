#include "voice/audio/parker.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "voice/audio/priority.hpp"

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


namespace krvn::voice::audio {
namespace {

constexpr std::string_view kPriorityTarget = "krvn_launcher_lib::voice::audio";
// A low real-time priority, as sound servers give their clients: above every normal thread,
// below the kernel's own real-time work.
constexpr int kRealTimePriority = 10;

AudioPriority apply_audio_priority() {
  sched_param param{};
  param.sched_priority = std::min(kRealTimePriority, sched_get_priority_max(SCHED_RR));
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return AudioPriority::RealTime;
  // Without the right to a real-time class: the lowest nice value the limits allow.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  for (int nice = -10; nice < 0; ++nice) {
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) return AudioPriority::Raised;
  }
  return AudioPriority::Normal;
}

}  // namespace

std::string_view priority_name(AudioPriority priority) {
  switch (priority) {
    case AudioPriority::RealTime: return "real-time";
    case AudioPriority::Raised: return "raised";
    case AudioPriority::Normal: break;
  }
  return "normal";
}

AudioPriority raise_audio_priority(std::string_view thread) {
  const AudioPriority got = apply_audio_priority();
  KRVN_EVENT(logging::Level::Debug, kPriorityTarget,
             (std::vector<logging::LogField>{{"thread", std::string(thread)},
                                             {"priority", std::string(priority_name(got))}}),
             "voice: audio thread priority");
  return got;
}

}  // namespace krvn::voice::audio
