// The shared asynchronous runtime: one io_context run by a few worker threads for tasks and a
// separate pool for blocking work (hashing, credential store, process waits). Both are created
// on first use and live until the process ends; shutdown() ends their work before that.
#pragma once

#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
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

// The pool for work that blocks a thread, and its size. Only work that ends by itself belongs
// there: a wait for a person (a dialog, a prompt) completes on the runtime instead, so that the
// exit is never held by it.
inline constexpr unsigned kBlockingThreads = 4;
asio::thread_pool& blocking_pool();

// Runs `job` on the blocking pool and forgets it. `name` tells it apart in the exit's log when
// it is still running then.
void post_blocking(std::string name, std::function<void()> job);

struct ShutdownOptions {
  // How long the exit waits for the blocking jobs under way; what runs past it is logged by
  // name and left behind.
  std::chrono::milliseconds blocking_join{2000};
};

// Ends the runtime before the process exits, while every static object still stands, in this
// order: the workers stop (no handler runs any more) and are joined; the stop hooks run (the
// HTTP engine cancels its transfers and joins its thread); the blocking pool takes no new job
// and its jobs under way get `blocking_join` to end. What is still queued in the pool and the
// runtime (the frames of suspended tasks) is neither run nor destroyed afterwards: the exit
// would otherwise end those frames among the static objects they use. Idempotent; the
// program's last step.
void shutdown(ShutdownOptions options = {});

// The process's last step, after shutdown(): `code`, for main to return, when every blocking
// job ended. A job the exit left behind still runs, and what exit does next (the static
// objects' destructors, the libraries' own clean-up such as OpenSSL's) would pull what it uses
// from under it: the process then ends here with `code`, once `flush` (the log) has run and the
// standard streams are written.
int finish(int code, const std::function<void()>& flush = {});

// Runs `hook` in shutdown(), after the workers stopped and before the blocking pool's wait;
// hooks run in the reverse order of registration. For a thread that delivers into
// the runtime and must be quiet before its waiters go.
void on_shutdown(std::function<void()> hook);

// Whether shutdown() has begun.
bool ended();

namespace detail {
// Marks a blocking job running under `name` for as long as it lives. A job that ends after
// the exit gave up on it parks its thread for good: what it would resume is gone.
class BlockingMark {
 public:
  explicit BlockingMark(std::string name);
  ~BlockingMark();
  BlockingMark(const BlockingMark&) = delete;
  BlockingMark& operator=(const BlockingMark&) = delete;

 private:
  std::uint64_t id_;
};
std::string where_text(const std::source_location& where);
}  // namespace detail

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
// `name` (the caller's place in the source unless given) tells the job apart at exit.
template <class F>
auto run_blocking(std::string name, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // g++ 12 destroys a temporary written inside a co_await expression twice: name it first.
  auto job = [fn = std::move(fn), name = std::move(name)]() mutable -> Task<R> {
    detail::BlockingMark mark(std::move(name));
    co_return fn();
  };
  co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job),
                                    asio::use_awaitable);
}

template <class F>
auto run_blocking(F fn, std::source_location where = std::source_location::current())
    -> Task<std::invoke_result_t<F>> {
  return run_blocking(detail::where_text(where), std::move(fn));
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
