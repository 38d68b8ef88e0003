// The cancel signal of one started game: set once by the exit watch, seen by the presence task.
#pragma once

#include <atomic>
#include <chrono>

#include "core/runtime.hpp"

namespace krvn::game {

class LaunchCancel {
 public:
  LaunchCancel();
  // Thread-safe; later calls do nothing.
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Completes once the signal is set (at once when it already is).
  runtime::Task<void> wait();
  // True when the signal was set before `timeout` passed.
  runtime::Task<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::atomic<bool> set_{false};
  // Closing the channel completes every pending and later receive: a broadcast.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> closed_;
};

}  // namespace krvn::game
