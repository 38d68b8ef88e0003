// A value behind a mutex whose guard marks it damaged when its holder leaves by an exception,
// so that later holders learn that the value may be half-changed (the mock's shared lists).
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace krvn::api::mock {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_),
          poisoned_at_lock_(other.poisoned_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    // True when an earlier holder ended abnormally while holding the lock.
    bool poisoned() const { return poisoned_at_lock_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner),
          lock_(owner->mutex_),
          exceptions_(std::uncaught_exceptions()),
          poisoned_at_lock_(owner->poisoned_) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_at_lock_ = false;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(this); }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace krvn::api::mock
