// The main of every test program. Run by hand it is GoogleTest's own. CTest runs most programs a
// process per suite (cmake/suite_tests.cmake) and then passes two switches of ours:
//   --krvn_test_timeout=SECONDS  ends the process when one test runs longer, naming the test,
//                                so each test keeps its own bound inside the suite's process;
//   --krvn_no_skips              fails the run when a test skipped: in a suite's process a skip
//                                must neither mark the whole suite skipped nor hide a failure,
//                                and under scripts/test no test skips.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sanitizers.hpp"

#if defined(KRVN_THREAD_SANITIZER)
#include "testing/http_server.hpp"
#endif

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

std::string name_of(const ::testing::TestInfo& test) {
  return std::string(test.test_suite_name()) + "." + test.name();
}

// A sanitizer's report ends the process inside a test; the suite's log then says which.
void name_the_test_that_died() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr) {
    std::fprintf(stderr, "[  DIED    ] %s\n", name_of(*test).c_str());
    std::fflush(stderr);
  }
}

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {}

  void OnTestStart(const ::testing::TestInfo& test) override {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
    running_ = name_of(test);
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_one();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    running_.reset();
    changed_.notify_one();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!running_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && running_ &&
                 std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "[  TIMEOUT ] %s ran longer than %lld s\n", running_->c_str(),
                     static_cast<long long>(limit_.count()));
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(1);
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> running_;
  std::chrono::steady_clock::time_point deadline_;
  bool stop_ = false;
  std::thread thread_;
};

class NoSkips : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (test.result()->Skipped()) skipped_.push_back(name_of(test));
  }
  bool any() const { return !skipped_.empty(); }
  void report() const {
    for (const auto& name : skipped_) {
      std::fprintf(stderr, "[  SKIPPED ] %s: a skip fails this run (no test skips here)\n",
                   name.c_str());
    }
  }

 private:
  std::vector<std::string> skipped_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::optional<long> timeout;
  bool no_skips = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view kTimeout = "--krvn_test_timeout=";
    if (arg.starts_with(kTimeout)) {
      timeout = std::strtol(argv[i] + kTimeout.size(), nullptr, 10);
    } else if (arg == "--krvn_no_skips") {
      no_skips = true;
    }
  }
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  if (timeout && *timeout > 0) listeners.Append(new Watchdog(std::chrono::seconds(*timeout)));
  NoSkips* skips = nullptr;
  if (no_skips) {
    skips = new NoSkips;
    listeners.Append(skips);
  }
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(name_the_test_that_died);
  }
#if defined(KRVN_THREAD_SANITIZER)
  krvn::testing::prime_http_library();
#endif
  const int result = RUN_ALL_TESTS();
  // A report raised by the tests ends the process after main, when GoogleTest's statics are
  // gone: asking it for the running test then aborts and hides the report's own exit code.
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nullptr);
  if (skips != nullptr && skips->any()) {
    skips->report();
    return 1;
  }
  return result;
}
