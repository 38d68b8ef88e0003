// Small synchronisation helpers shared by both programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

namespace krvn::common {

// A value behind its own lock, held only to copy a value in or out. A holder that throws while
// updating poisons it: reads then give the neutral value T{} and writes are dropped, so a
// failed thread can never end the program.
template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return poisoned_ ? T{} : value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    if (!poisoned_) value_ = std::move(value);
  }

  // Runs fn(T&) under the lock and returns its result; an exception poisons the value and
  // propagates. On a poisoned value fn is not run and the neutral result is returned.
  template <class F>
  auto update(F&& fn) -> decltype(fn(std::declval<T&>())) {
    using R = decltype(fn(std::declval<T&>()));
    static_assert(!std::is_reference_v<R>, "a reference would let the value escape its lock");
    std::lock_guard lock(mutex_);
    if (poisoned_) {
      if constexpr (std::is_void_v<R>)
        return;
      else
        return R{};
    }
    try {
      return fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// A wake-up signal that stores at most one pending wake-up: a wake with nobody waiting is kept
// for the next wait; several such wakes count as one.
class WakeSignal {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Waits for a wake-up or the timeout; true when woken (the permit is consumed).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }

  // Consumes a pending wake-up without waiting.
  bool try_take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace krvn::common
