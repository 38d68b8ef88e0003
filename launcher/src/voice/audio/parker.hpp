// Wakes one thread from a timed park. An unpark that comes before the park makes that park
// return at once, so a thread never misses a wake-up between checking its work and parking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace krvn::voice::audio {

class Parker {
 public:
  // Returns at the next unpark (or one already given) or after `limit`.
  void park_for(std::chrono::nanoseconds limit);
  // Returns at the next unpark (or one already given), however long that takes.
  void park();
  // A flag exchange; a wake by address only when the owner is parked. Safe on real-time threads.
  void unpark();

 private:
  // 0 empty, 1 notified, -1 parked.
  std::atomic<std::int32_t> state_{0};
};

}  // namespace krvn::voice::audio
