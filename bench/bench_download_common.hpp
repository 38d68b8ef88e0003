// What both download benchmarks share: a download context on the process-wide engine, a job
// of several files with a fixed number in flight, and the process's memory figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "core/cancel_signal.hpp"
#include "core/runtime.hpp"
#include "updater/download_file.hpp"

namespace krvn::bench {

inline std::shared_ptr<updater::FileContext> bench_context(std::uint64_t rate_bps = 0) {
  auto http = api::download_client();
  if (!http) {
    std::fprintf(stderr, "no HTTP client: %s\n", http.error().display().c_str());
    std::exit(1);
  }
  return std::make_shared<updater::FileContext>(updater::FileContext{
      .http = *http,
      .progress = std::make_shared<updater::UpdateProgress>(),
      .limiter = std::make_shared<updater::BandwidthLimiter>(rate_bps),
      .cancel = std::make_shared<CancelSignal>(),
  });
}

// Downloads every file with `in_flight` transfers at a time, each slot taking its next file as
// soon as the last one has left it (its flush may still run); returns, once every file is in
// place, the first failure's display text, or "" when all succeeded.
inline std::future<std::string> start_job(std::filesystem::path dir,
                                          std::shared_ptr<updater::FileContext> context,
                                          std::vector<api::ManifestFile> files, int in_flight) {
  struct Job {
    std::vector<api::ManifestFile> files;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> files_left{0};
    std::mutex mutex;
    std::string failure;
    std::promise<std::string> done;
  };
  auto job = std::make_shared<Job>();
  job->files = std::move(files);
  job->files_left = job->files.size();
  auto result = job->done.get_future();
  if (job->files.empty()) job->done.set_value("");
  for (int w = 0; w < in_flight; ++w) {
    asio::co_spawn(
        asio::make_strand(runtime::io()),
        [job, dir, context]() -> runtime::Task<void> {
          for (;;) {
            const std::size_t i = job->next.fetch_add(1);
            if (i >= job->files.size()) break;
            auto slot_left = std::make_shared<CancelSignal>();
            asio::co_spawn(
                asio::make_strand(runtime::io()),
                [job, dir, context, i, slot_left]() -> runtime::Task<void> {
                  auto downloading = updater::download_file(dir, context, job->files[i],
                                                            [slot_left] { slot_left->set(); });
                  auto outcome = co_await std::move(downloading);
                  slot_left->set();
                  if (!outcome) {
                    std::lock_guard lock(job->mutex);
                    if (job->failure.empty()) job->failure = outcome.error().display();
                  }
                  if (job->files_left.fetch_sub(1) == 1) job->done.set_value(job->failure);
                },
                asio::detached);
            auto waiting = slot_left->wait();
            co_await std::move(waiting);
          }
        },
        asio::detached);
  }
  return result;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts the peak-memory figure afresh from the current resident size.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace krvn::bench
