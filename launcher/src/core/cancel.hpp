// A one-way cancel signal shared by a job and its tasks: set once, seen by every thread and
// every waiting task.
#pragma once

#include <atomic>

#include "core/runtime.hpp"

namespace krvn {

class CancelSignal {
 public:
  CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Thread-safe; later calls do nothing.
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Completes once the signal is set (at once when it already is).
  runtime::Task<void> wait();

 private:
  std::atomic<bool> set_{false};
  // Closing the channel completes every pending and later receive: a broadcast.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> closed_;
};

}  // namespace krvn
