#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/logging.hpp"

namespace krvn::runtime {
namespace {

constexpr std::string_view kRuntimeTarget = "krvn_launcher_lib::runtime";

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    const unsigned n = worker_count();
    for (unsigned i = 0; i < n; ++i) {
      workers_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "krvn-rt");
        run_worker();
      });
    }
  }

  // Also at process exit, for a program that never called shutdown().
  ~Runtime() { stop(); }

  void stop() {
    std::lock_guard lock(stop_mutex_);
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }

  asio::io_context& io() { return io_; }

 private:
  void run_worker() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler that throws must not take the worker down with it.
        report_escaped("handler", std::current_exception());
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<Executor> work_;
  std::vector<std::thread> workers_;
  std::mutex stop_mutex_;
};

Runtime& instance() {
  static Runtime runtime;
  return runtime;
}

}  // namespace

unsigned worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 2u, 4u);
}

asio::io_context& io() { return instance().io(); }

Executor executor() { return io().get_executor(); }

asio::strand<Executor> strand() { return asio::make_strand(io()); }

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

void shutdown() {
  instance().stop();
  blocking_pool().stop();
  blocking_pool().join();
}

void report_escaped(std::string_view task, std::exception_ptr error) {
  std::string text = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  KRVN_ERROR(kRuntimeTarget, "task {} ended abnormally: {}", task, text);
}

void spawn_after(std::string name, std::chrono::steady_clock::duration delay,
                 std::function<void()> fn) {
  spawn(std::move(name), [delay, fn = std::move(fn)]() -> Task<void> {
    co_await sleep_for(delay);
    fn();
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

AsyncMutex::AsyncMutex() : slot_(executor(), 1) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  if (slot_.try_send(asio::error_code{}, true)) return Guard(this);
  return Guard();
}

void AsyncMutex::unlock() {
  slot_.try_receive([](asio::error_code, bool) {});
}

}  // namespace krvn::runtime
