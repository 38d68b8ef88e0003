/*
 * Implements a one-shot end signal: finish stores the outcome under the mutex, then closes the
 * channel on which wait suspends.
 */
#include "updater/job.hpp"

namespace krvn::updater {

TaskEnd::TaskEnd() : closed_(runtime::executor(), 0) {}

void TaskEnd::finish(std::string failure) {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    failure_ = std::move(failure);
  }
  // Closed after done_ is set, so a woken waiter finds the outcome in place.
  closed_.close();
}

bool TaskEnd::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

std::string TaskEnd::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

runtime::Task<void> TaskEnd::wait() {
  if (done()) co_return;
  // A close since the check above still ends this receive; as_tuple returns its error instead of
  // throwing.
  co_await closed_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace krvn::updater
