// Ends a window's run that stalls, so a broken page or bridge fails its test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace krvn::testing {

class RunWatchdog {
 public:
  RunWatchdog() = default;
  RunWatchdog(const RunWatchdog&) = delete;
  RunWatchdog& operator=(const RunWatchdog&) = delete;
  ~RunWatchdog() { finish(); }

  // `stop` runs on the watchdog's thread if finish() has not come within `limit`.
  void start(std::chrono::milliseconds limit, std::function<void()> stop) {
    thread_ = std::thread([this, limit, stop = std::move(stop)] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return finished_; })) stop();
    });
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace krvn::testing
