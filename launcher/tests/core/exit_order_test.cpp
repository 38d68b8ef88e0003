// The exit's last step as the launcher's main takes it: runtime::shutdown(), then
// runtime::finish() and the return from main with its static destructors. The exit runs in a child (this program again, with a
// disabled test that only the parent starts), with a streamed transfer in flight on the shared
// HTTP engine, task frames whose end hands a permit back through a channel and touches a
// static object, a blocking job that ends soon, one that never does, and one that keeps working
// with a library (hashing, as a verification does) through the whole exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "core/runtime.hpp"
#include "http/engine.hpp"
#include "logging/logging.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace krvn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "KRVN_EXIT_ORDER_CHILD";

// What the child's task frames did as they ended; made after the runtime, so that as a static
// object it ends before the runtime's own.
struct Ledger {
  std::mutex mutex;
  std::vector<std::string> ended;
};
Ledger& ledger() {
  static Ledger value;
  return value;
}

// Made by the busy job once the rest stands, so that the exit destroys it first; the job reads
// it at every turn, through everything the exit does after that.
const std::string& busy_note() {
  static const std::string note(256, 'n');
  return note;
}

// Held by a task across its wait: its end is the frame's end.
struct FrameEnd {
  std::string name;
  std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>> slot;
  ~FrameEnd() {
    // As a download's permit does: hands its place back through a channel.
    if (slot) slot->try_send(asio::error_code{}, true);
    std::lock_guard lock(ledger().mutex);
    ledger().ended.push_back(name);
  }
};

class StderrSink : public logging::LineSink {
 public:
  void push(const logging::Event&, std::string line) override {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
};

// The child's whole life; ends the process.
[[noreturn]] void run_child() {
  auto logger = std::make_shared<logging::Logger>();
  logger->filter = logging::parse_filter("info").value_or(logging::Filter{});
  logger->sink = std::make_shared<StderrSink>();
  logging::install_logger(logger);

  // Made after the runtime: as static objects they end before it does, so the tasks that use
  // them must be gone by then.
  runtime::io();
  ledger();
  static testing::TestServer server;
  server.on("GET", "/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t, httplib::DataSink& sink) {
                                       std::this_thread::sleep_for(5ms);
                                       return sink.write(std::string(16384, 'x').data(), 16384);
                                     });
  });
  auto slot = std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>(
      runtime::executor(), 4);
  std::promise<void> streaming;
  runtime::spawn("download", [&streaming, slot]() -> runtime::Task<void> {
    FrameEnd end{"download", slot};
    auto engine = http::shared_engine();
    if (!engine) co_return;
    http::HttpClient client(http::ClientOptions{}, *engine);
    auto sent = client.send_streaming(http::Request::get(server.base_url() + "/endless"));
    auto response = co_await std::move(sent);
    streaming.set_value();
    if (!response) co_return;
    for (;;) {
      auto next = response->body.next();
      auto piece = co_await std::move(next);
      if (!piece || !*piece) co_return;
    }
  });
  runtime::spawn("short job", [slot]() -> runtime::Task<void> {
    FrameEnd end{"short job", slot};
    auto job = runtime::run_blocking("short job", [] { std::this_thread::sleep_for(200ms); });
    co_await std::move(job);
  });
  runtime::spawn("held job", [slot]() -> runtime::Task<void> {
    FrameEnd end{"held job", slot};
    auto job = runtime::run_blocking("held job", [] {
      std::promise<void> never;
      never.get_future().wait();
    });
    co_await std::move(job);
  });
  std::promise<void> hashing;
  runtime::spawn("busy job", [slot, &hashing]() -> runtime::Task<void> {
    FrameEnd end{"busy job", slot};
    auto job = runtime::run_blocking("busy job", [&hashing] {
      (void)busy_note();
      hashing.set_value();
      for (;;) {
        const std::string block = busy_note();
        common::Sha256 digest;
        digest.update(block);
        (void)digest.finish();
      }
    });
    co_await std::move(job);
  });
  if (streaming.get_future().wait_for(20s) != std::future_status::ready) std::_Exit(3);
  if (hashing.get_future().wait_for(20s) != std::future_status::ready) std::_Exit(3);
  std::this_thread::sleep_for(100ms);  // the jobs under way, the body streaming

  runtime::shutdown(runtime::ShutdownOptions{.blocking_join = 1000ms});
  {
    std::lock_guard lock(ledger().mutex);
    std::string line = "ended:";
    for (const auto& name : ledger().ended) line += " " + name;
    std::puts(line.c_str());
    std::fflush(stdout);
  }
  logging::uninstall_logger(logger.get());
  std::exit(runtime::finish(0));  // as main returns it: the static destructors, unless left behind
}

TEST(ExitOrder, DISABLED_Child) { run_child(); }

TEST(ExitOrder, ShutdownEndsTheWorkInFlightBeforeTheStaticObjectsGo) {
  testing::TempHome home;
  const auto out = home.path() / "out";
  const auto err = home.path() / "err";
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ExitOrder.DISABLED_Child";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  home.set_env(kChildEnv, "1");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The held job never ends: an exit that waits for it never comes.
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the exit waited for the held job\n" << common::read_file(err).value_or("");
    }
    std::this_thread::sleep_for(20ms);
  }
  const std::string errors = common::read_file(err).value_or("");
  const std::string output = common::read_file(out).value_or("");
  ASSERT_TRUE(WIFEXITED(status)) << errors;
  EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"}) {
    EXPECT_EQ(errors.find(report), std::string::npos) << errors;
  }
  // The waiting tasks never run again and their frames are never ended, neither in shutdown()
  // nor among the static objects after it (the ledger, gone by then, would show it).
  EXPECT_TRUE(output.ends_with("\nended:\n")) << output << errors;
  EXPECT_NE(errors.find("exit: left behind on the blocking pool: held job"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("exit: left behind on the blocking pool: busy job"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("left behind on the blocking pool: short job"), std::string::npos)
      << errors;
}

}  // namespace
}  // namespace krvn
