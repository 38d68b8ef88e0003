// A name lookup that never answers, as behind a DNS server that drops every query. Hand
// `lookup<Answer>()` to the code under test wherever it takes a blocking lookup function
// (`net::NameLookup` with `net::LookupAnswer` in the launcher): each call blocks until the
// stand-in is released or destroyed, and then fails with "lookup released".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace krvn::testing {

class StuckLookup {
 public:
  StuckLookup() = default;
  StuckLookup(const StuckLookup&) = delete;
  StuckLookup& operator=(const StuckLookup&) = delete;
  ~StuckLookup() { release(); }

  template <class Answer>
  auto lookup() const {
    return [state = state_](const std::string&, std::uint16_t) -> Answer {
      std::unique_lock lock(state->mutex);
      ++state->started;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
      return Answer(std::unexpect, "lookup released");
    };
  }
  // Lookups begun so far.
  int started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }
  bool wait_started(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->started >= count; });
  }
  // Every waiting and later lookup fails at once.
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace krvn::testing
