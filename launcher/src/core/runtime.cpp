#include "core/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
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

// Stops the workers at process exit, for a program that never called shutdown().
struct StopAtExit {
  ~StopAtExit();
};

Runtime& instance() {
  // Never destroyed, and so neither are the frames of the tasks still suspended in it: ending
  // one runs its destructors, which hand places and answers on through channels (a permit back
  // to its semaphore), and asio's channels are not fit for that once their service has
  // abandoned its waiters. Stopped and joined, the context runs nothing any more; its memory
  // goes with the process.
  static Runtime& runtime = *new Runtime;
  static const StopAtExit stop_at_exit;
  return runtime;
}

StopAtExit::~StopAtExit() { instance().stop(); }

asio::thread_pool& pool() {
  // Never destroyed: a job the exit left behind still runs on one of its threads, and joining
  // them in a static destructor would wait for it after all.
  static auto& pool = *new asio::thread_pool(kBlockingThreads);
  return pool;
}

// The blocking jobs under way, by name, and what the exit decided about them.
struct Jobs {
  struct Running {
    std::string name;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Running> running;
  std::uint64_t next = 1;
  bool left_behind = false;  // the exit stopped waiting; whoever still runs is on their own
};

Jobs& jobs() {
  static auto& value = *new Jobs;
  return value;
}

struct Ending {
  std::mutex mutex;
  bool begun = false;
  std::atomic<bool> flag{false};
  std::vector<std::function<void()>> hooks;
};

Ending& ending() {
  static auto& value = *new Ending;
  return value;
}

// Waits up to `bound` for the running blocking jobs; false, with each one logged, when some
// are still at work then.
bool wait_for_jobs(std::chrono::milliseconds bound) {
  Jobs& j = jobs();
  std::unique_lock lock(j.mutex);
  if (j.changed.wait_for(lock, bound, [&] { return j.running.empty(); })) return true;
  j.left_behind = true;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, job] : j.running) {
    KRVN_WARN(kRuntimeTarget, "exit: left behind on the blocking pool: {} (running for {} ms)",
              job.name,
              std::chrono::duration_cast<std::chrono::milliseconds>(now - job.since).count());
  }
  return false;
}

}  // namespace

unsigned worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 2u, 4u);
}

asio::io_context& io() { return instance().io(); }

Executor executor() { return io().get_executor(); }

asio::strand<Executor> strand() { return asio::make_strand(io()); }

asio::thread_pool& blocking_pool() { return pool(); }

void post_blocking(std::string name, std::function<void()> job) {
  asio::post(pool(), [name = std::move(name), job = std::move(job)]() mutable {
    detail::BlockingMark mark(std::move(name));
    job();
  });
}

void on_shutdown(std::function<void()> hook) {
  Ending& e = ending();
  std::lock_guard lock(e.mutex);
  e.hooks.push_back(std::move(hook));
}

bool ended() { return ending().flag.load(std::memory_order_acquire); }

void shutdown(ShutdownOptions options) {
  Ending& e = ending();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(e.mutex);
    if (e.begun) return;
    e.begun = true;
    e.flag.store(true, std::memory_order_release);
    hooks.swap(e.hooks);
  }
  instance().stop();
  for (auto hook = hooks.rbegin(); hook != hooks.rend(); ++hook) (*hook)();
  asio::thread_pool& blocking = pool();
  blocking.stop();
  if (wait_for_jobs(options.blocking_join)) blocking.join();
}

int finish(int code, const std::function<void()>& flush) {
  {
    Jobs& j = jobs();
    std::lock_guard lock(j.mutex);
    if (!j.left_behind) return code;
  }
  if (flush) flush();
  std::fflush(nullptr);
  std::_Exit(code);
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

namespace detail {

BlockingMark::BlockingMark(std::string name) {
  Jobs& j = jobs();
  std::lock_guard lock(j.mutex);
  id_ = j.next++;
  j.running.emplace(id_, Jobs::Running{std::move(name), std::chrono::steady_clock::now()});
}

BlockingMark::~BlockingMark() {
  Jobs& j = jobs();
  std::unique_lock lock(j.mutex);
  j.running.erase(id_);
  j.changed.notify_all();
  if (!j.left_behind) return;
  // The exit went on without this job: the task it would resume and what that task uses may
  // be gone already.
  lock.unlock();
  for (;;) ::pause();
}

std::string where_text(const std::source_location& where) {
  std::string_view file = where.file_name();
  // The path below the source tree's "src/" reads well enough in a log line.
  if (const auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 5);
  return std::string(file) + ":" + std::to_string(where.line());
}

}  // namespace detail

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
