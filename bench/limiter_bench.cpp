// Four transfers share one bandwidth limit: 10 s at 8 MiB/s, then the limit is raised to
// 80 MiB/s while they run and measured for 10 s more. Prints each measured rate as a ratio of
// its limit (goal: within 3 %).
//
//   limiter_bench [output folder=$TMPDIR/krvn-limit-bench]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_download_common.hpp"
#include "download_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bytes per second over `window`.
double measure(const krvn::updater::UpdateProgress& progress, std::chrono::seconds window) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto b0 = progress.downloaded.load();
  std::this_thread::sleep_for(window);
  const auto b1 = progress.downloaded.load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(b1 - b0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path out =
      argc > 1 ? fs::path(argv[1]) : fs::path(tmp != nullptr ? tmp : "/tmp") / "krvn-limit-bench";
  constexpr std::size_t kSize = 320u << 20;
  constexpr std::uint64_t kSlow = 8u << 20;
  constexpr std::uint64_t kFast = 80u << 20;

  krvn::bench::DownloadServer server(kSize);
  fs::remove_all(out);
  fs::create_directories(out);
  std::vector<krvn::api::ManifestFile> files;
  for (int i = 0; i < 4; ++i) {
    // The digest is never reached: the job is cancelled long before the files end.
    files.push_back({.path = std::to_string(i), .size = kSize, .sha256 = std::string(64, '0'),
                     .url = server.url(i)});
  }
  auto context = krvn::bench::bench_context(kSlow);
  auto job = krvn::bench::start_job(out, context, files, 4);

  std::this_thread::sleep_for(1s);
  const double slow = measure(*context->progress, 10s);
  context->limiter->set_rate(kFast);
  std::this_thread::sleep_for(1s);
  const double fast = measure(*context->progress, 10s);
  context->cancel->set();
  job.get();
  fs::remove_all(out);

  std::printf("limit 8 MiB/s: measured %.2f MiB/s over 10 s, ratio %.4f\n", slow / (1 << 20),
              slow / static_cast<double>(kSlow));
  std::printf("raised to 80 MiB/s mid-download: measured %.2f MiB/s over 10 s, ratio %.4f\n",
              fast / (1 << 20), fast / static_cast<double>(kFast));
  std::printf("goal: both ratios within 0.97 .. 1.03\n");
  return 0;
}
