// The cost a logging thread pays: formatting the line and putting it in the writer's queue.
// The disk is the writer thread's business, so the caller's figures must not move when the
// target is slow or stuck.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log_file.hpp"
#include "logging/log_writer.hpp"
#include "logging/logging.hpp"

namespace krvn::logging {
namespace {

constexpr std::string_view kTarget = "krvn_launcher_lib::bench";

// Throws lines away: what remains is the queue and the hand-over to the writer thread.
class NullTarget final : public LineTarget {
 public:
  void write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// A disk that never answers until released: the writer thread sits in write() and the queue
// fills up behind it.
class StuckTarget final : public LineTarget {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void release() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
  };
  explicit StuckTarget(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void write(std::string_view) override {
    std::unique_lock lock(gate_->mutex);
    gate_->opened.wait(lock, [&] { return gate_->open; });
  }

 private:
  std::shared_ptr<Gate> gate_;
};

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 14} + hours{10} + microseconds{123456};
}

void BM_FormatLine(benchmark::State& state) {
  const std::vector<LogField> fields{{"path", "/home/player/Games/Korvane/res/packages/gui.pkg"},
                                     {"bytes", "4194304"}};
  for (auto _ : state) {
    std::string line = format_line(fixed_time(), Level::Info, kTarget, "file verified", fields);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLine);

// Server and file text with line breaks and escapes goes through the slow branch of escaping.
void BM_FormatLineEscaped(benchmark::State& state) {
  const std::string message =
      "answer:\n{\"detail\":\"bad\tvalue\"}\r\n\x1b[31mred\x1b[0m and more text after it";
  for (auto _ : state) {
    std::string line = format_line(fixed_time(), Level::Warn, kTarget, message);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLineEscaped);

// The process-wide logger of the benchmarks below; Setup and Teardown run once around all the
// threads of a run.
struct Installed {
  std::shared_ptr<AsyncWriter> writer;
  std::shared_ptr<StuckTarget::Gate> gate;
  std::shared_ptr<const Logger> previous;
  std::filesystem::path folder;
};
Installed g_installed;

void install(std::unique_ptr<LineTarget> target, std::size_t capacity) {
  auto writer = AsyncWriter::start(std::move(target), capacity);
  if (!writer) return;
  g_installed.writer = *writer;
  auto logger = std::make_shared<Logger>();
  logger->filter = Filter({Directive{"", Level::Info}});
  logger->sink = g_installed.writer;
  g_installed.previous = exchange_logger(std::move(logger));
}

void teardown(const benchmark::State&) {
  exchange_logger(std::move(g_installed.previous));
  if (g_installed.gate) g_installed.gate->release();
  if (g_installed.writer) g_installed.writer->stop();
  std::error_code ignored;
  if (!g_installed.folder.empty()) std::filesystem::remove_all(g_installed.folder, ignored);
  g_installed = {};
}

void setup_null(const benchmark::State&) {
  install(std::make_unique<NullTarget>(), kDefaultQueueCapacity);
}

void setup_stuck(const benchmark::State&) {
  g_installed.gate = std::make_shared<StuckTarget::Gate>();
  install(std::make_unique<StuckTarget>(g_installed.gate), kDefaultQueueCapacity);
  // Fill the queue so every timed call takes the overflow path.
  for (std::size_t i = 0; i <= kDefaultQueueCapacity; ++i) KRVN_INFO(kTarget, "filler {}", i);
}

void setup_daily_file(const benchmark::State&) {
  std::string pattern = (std::filesystem::temp_directory_path() / "krvn-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  g_installed.folder = pattern;
  auto file = DailyFile::open(g_installed.folder, "launcher.log");
  if (!file) return;
  install(std::move(*file), kDefaultQueueCapacity);
}

void log_loop(benchmark::State& state) {
  if (!g_installed.writer) {
    state.SkipWithError("the log writer did not start");
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    KRVN_EVENT(Level::Info, kTarget, (std::vector<LogField>{{"n", std::to_string(n)}}),
               "downloaded {} of {} bytes", n * 4096, 30858780);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}

// A writer that keeps up: format, queue, wake the writer.
void BM_LogToQueue(benchmark::State& state) { log_loop(state); }
BENCHMARK(BM_LogToQueue)->Setup(setup_null)->Teardown(teardown)->Threads(1)->Threads(4);

// The disk is stuck and the queue full: the call must still return at once, dropping the line.
void BM_LogQueueFull(benchmark::State& state) { log_loop(state); }
BENCHMARK(BM_LogQueueFull)->Setup(setup_stuck)->Teardown(teardown)->Threads(1)->Threads(4);

// The real daily file behind the queue; the caller's cost should match BM_LogToQueue.
void BM_LogToDailyFile(benchmark::State& state) { log_loop(state); }
BENCHMARK(BM_LogToDailyFile)->Setup(setup_daily_file)->Teardown(teardown)->Threads(1);

// A level the filter refuses: the message is never formatted.
void BM_LogFilteredOut(benchmark::State& state) {
  if (!g_installed.writer) {
    state.SkipWithError("the log writer did not start");
    return;
  }
  for (auto _ : state) KRVN_DEBUG(kTarget, "never formatted {}", 42);
}
BENCHMARK(BM_LogFilteredOut)->Setup(setup_null)->Teardown(teardown);

}  // namespace
}  // namespace krvn::logging
