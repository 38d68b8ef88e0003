// Four transfers share one bandwidth limit: 10 s at 8 MiB/s, then the limit is raised to
// 80 MiB/s while they run and measured for 10 s more. Prints each measured rate as a ratio of
// its limit (goal: within 3 %), and each transfer's share of the raised limit.
//
// The rate is what the limit let through: the bytes the local server handed out in the window.
// The job's own byte counter is no measure of it: a file whose digest is wrong (every file here)
// takes its bytes back off that counter when it ends, and at 80 MiB/s one file can end within
// the window, since the limit bounds the total and the four transfers need not share it evenly
// (the shared window pauses whoever reads next; the total, which the user's setting promises,
// is the same however it is split).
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

constexpr int kTransfers = 4;

struct Window {
  double total = 0;              // bytes per second, all transfers
  double each[kTransfers] = {};  // bytes per second of each transfer
  double job_counter = 0;        // bytes per second as the job's own counter saw them
};

// What the server let out over `window`.
Window measure(const krvn::bench::DownloadServer& server,
               const krvn::updater::UpdateProgress& progress, std::chrono::seconds window) {
  std::uint64_t before[kTransfers];
  for (int i = 0; i < kTransfers; ++i) before[i] = server.sent(i);
  const auto t0 = std::chrono::steady_clock::now();
  const auto b0 = static_cast<double>(progress.downloaded.load());
  std::this_thread::sleep_for(window);
  const auto b1 = static_cast<double>(progress.downloaded.load());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Window out;
  for (int i = 0; i < kTransfers; ++i) {
    out.each[i] = static_cast<double>(server.sent(i) - before[i]) / seconds;
    out.total += out.each[i];
  }
  out.job_counter = (b1 - b0) / seconds;
  return out;
}

void print(const char* what, const Window& w, std::uint64_t limit) {
  std::printf("%s: let through %.2f MiB/s over 10 s, ratio %.4f (the job's counter: %.2f MiB/s)\n",
              what, w.total / (1 << 20), w.total / static_cast<double>(limit),
              w.job_counter / (1 << 20));
  std::printf("  each transfer:");
  for (double each : w.each) std::printf(" %.2f", each / (1 << 20));
  std::printf(" MiB/s\n");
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
  for (int i = 0; i < kTransfers; ++i) {
    // The digest is never reached: the job is cancelled long before the files end.
    files.push_back({.path = std::to_string(i), .size = kSize, .sha256 = std::string(64, '0'),
                     .url = server.url(i)});
  }
  auto context = krvn::bench::bench_context(kSlow);
  auto job = krvn::bench::start_job(out, context, files, kTransfers);

  std::this_thread::sleep_for(1s);
  const Window slow = measure(server, *context->progress, 10s);
  context->limiter->set_rate(kFast);
  std::this_thread::sleep_for(1s);
  const Window fast = measure(server, *context->progress, 10s);
  context->cancel->set();
  job.get();
  fs::remove_all(out);

  print("limit 8 MiB/s", slow, kSlow);
  print("raised to 80 MiB/s mid-download", fast, kFast);
  std::printf("goal: both ratios within 0.97 .. 1.03\n");
  return 0;
}
