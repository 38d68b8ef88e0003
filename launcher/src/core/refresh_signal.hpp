// A wake-up signal with one stored permit that tasks can wait on without blocking a thread.
// Clones share the same signal.
#pragma once

#include <chrono>
#include <memory>

#include "core/runtime.hpp"

namespace krvn {

class RefreshSignal {
 public:
  RefreshSignal();

  // Wakes one waiter, or stores one wake-up when nobody waits (several count as one). Safe from
  // any thread.
  void wake() const;
  // Consumes a stored wake-up without waiting.
  bool try_take() const;
  // Waits for a wake-up or the timeout, whichever comes first; true when woken.
  runtime::Task<bool> wait_for(std::chrono::steady_clock::duration timeout) const;
  // Completes when the signal may have been woken, or after the timeout; consumes nothing, so a
  // waiter that races several signals asks each with try_take() afterwards and loses none.
  runtime::Task<void> wait_rung(std::chrono::steady_clock::duration timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace krvn
