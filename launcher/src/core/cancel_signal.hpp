// A one-way cancel signal: set once, it stays set; seen by every thread and every waiting task.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/runtime.hpp"

namespace krvn {

class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Thread-safe; later calls do nothing.
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Completes once the signal is set (at once when it already is). Safe from any thread.
  runtime::Task<void> wait();
  // True when the signal was set before `timeout` passed.
  runtime::Task<bool> wait_for(std::chrono::steady_clock::duration timeout);

  struct Waiters;

 private:
  std::atomic<bool> set_{false};
  std::unique_ptr<Waiters> waiters_;
};

}  // namespace krvn
