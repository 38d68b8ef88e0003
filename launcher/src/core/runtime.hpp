// The shared asynchronous runtime: one io_context run by a few worker threads for tasks and a
// separate pool for blocking work (hashing, credential store, process waits). Both are created
// on first use and live until the process ends.
#pragma once

#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace krvn::runtime {

using Executor = asio::io_context::executor_type;
template <class T>
using Task = asio::awaitable<T>;

// The runtime's context; its workers start with the first call.
asio::io_context& io();
// How many workers run it.
unsigned worker_count();
Executor executor();

// A new strand on the runtime. Every task starts on one: the branches of `a || b` run on the
// task's executor, and their cancellation is only safe when they never run in parallel.
asio::strand<Executor> strand();

// The pool for work that blocks a thread, and its size.
inline constexpr unsigned kBlockingThreads = 4;
asio::thread_pool& blocking_pool();

// Ends the runtime before the process exits: no handler runs any more, the workers and the
// blocking pool's threads are joined (a blocking job under way is waited for), and what was
// still queued is dropped unrun. Without it the workers would go on running tasks while exit
// destroys the static objects those tasks use. Idempotent; the program's last step.
void shutdown();

// Logs an exception that escaped a detached task under "krvn_launcher_lib::runtime"; the task
// is gone, the runtime goes on.
void report_escaped(std::string_view task, std::exception_ptr error);

// Starts a task on the runtime and forgets it: nobody waits for it.
template <class F>
requires std::is_invocable_r_v<Task<void>, F>
void spawn(std::string name, F&& make_task) {
  asio::co_spawn(strand(), std::forward<F>(make_task),
                 [name = std::move(name)](std::exception_ptr error) {
                   if (error) report_escaped(name, error);
                 });
}

// Runs `fn` once after `delay` on a runtime worker.
void spawn_after(std::string name, std::chrono::steady_clock::duration delay,
                 std::function<void()> fn);

// Suspends the calling task for `delay`.
Task<void> sleep_for(std::chrono::steady_clock::duration delay);

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // g++ 12 destroys a temporary written inside a co_await expression twice: name it first.
  auto job = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job),
                                    asio::use_awaitable);
}

// An asynchronous mutex with one holder at a time; waiters are served in order. Holding it
// blocks no thread, so it may be held across waits (the token refresh rule does).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }
    bool owns() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // A guard that owns the mutex, or an empty one when it is held.
  Guard try_lock();

 private:
  void unlock();
  // A full slot means "held": sending waits while another holder is in.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

}  // namespace krvn::runtime
