// The handle of a task started on the runtime: anyone holding it can wait for the task's end.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"

namespace krvn::updater {

// The end of one task: a broadcast that every present and later waiter sees.
class TaskEnd {
 public:
  TaskEnd();
  void finish(std::string failure);
  bool done() const;
  // Empty for a normal end, else what escaped the task.
  std::string failure() const;
  runtime::Task<void> wait();

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::string failure_;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> closed_;
};

using JobHandle = std::shared_ptr<TaskEnd>;

// Text of an escaped exception.
std::string describe_exception(std::exception_ptr error);

// Starts `make_task` on the runtime; the handle reports its end. The start is posted: co_spawn
// dispatches the first step, which may then run inside the caller, and callers hold the
// updater lock that the task's first step may take.
template <class F>
JobHandle spawn_job(F make_task) {
  auto end = std::make_shared<TaskEnd>();
  auto strand = runtime::strand();
  asio::post(strand, [strand, end, make_task = std::move(make_task)]() mutable {
    asio::co_spawn(strand, std::move(make_task), [end](std::exception_ptr error) {
      end->finish(error ? describe_exception(error) : std::string());
    });
  });
  return end;
}

// The same for a task with a result; the result is kept until taken.
template <class T>
struct ResultHandle {
  JobHandle end;
  std::shared_ptr<std::optional<T>> value;
};

template <class T, class F>
ResultHandle<T> spawn_with_result(F make_task) {
  auto value = std::make_shared<std::optional<T>>();
  auto body = [make_task = std::move(make_task), value]() mutable -> runtime::Task<void> {
    *value = co_await make_task();
  };
  return {spawn_job(std::move(body)), value};
}

}  // namespace krvn::updater
