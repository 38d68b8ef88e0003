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

 private:
  // A buffer of one is the stored permit; a full buffer makes further wakes count as one.
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::shared_ptr<Channel> permits_;
};

}  // namespace krvn
