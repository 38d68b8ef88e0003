// Downloads N files from a local HTTP server with four transfers in flight, once with
// `curl --parallel --parallel-max 4` and once with the launcher's file download, and prints
// the launcher's throughput as a ratio of curl's together with how much its memory grew.
//
//   download_bench [files=200] [bytes per file=5000000] [output folder=$TMPDIR/krvn-dl-bench]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_download_common.hpp"
#include "common/sha256.hpp"
#include "download_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5'000'000;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path out =
      argc > 3 ? fs::path(argv[3]) : fs::path(tmp != nullptr ? tmp : "/tmp") / "krvn-dl-bench";

  // Before any thread exists: the server is a forked child.
  krvn::bench::DownloadServer server(size);
  std::string sha;
  {
    krvn::common::Sha256 digest;
    digest.update(krvn::bench::bench_pattern(size));
    sha = digest.finish_hex();
  }
  fs::remove_all(out);
  fs::create_directories(out / "curl");
  fs::create_directories(out / "launcher");

  const fs::path config = out / "curl.cfg";
  {
    std::ofstream cfg(config);
    for (int i = 0; i < files; ++i) {
      cfg << "url = \"" << server.url(i) << "\"\noutput = \"" << (out / "curl" / std::to_string(i)).string()
          << "\"\n";
    }
  }
  std::vector<krvn::api::ManifestFile> manifest;
  for (int i = 0; i < files; ++i) {
    manifest.push_back({.path = "f/" + std::to_string(i), .size = size, .sha256 = sha,
                        .url = server.url(i)});
  }
  const double total = static_cast<double>(size) * files;

  double best_curl = 1e300;
  double best_ours = 1e300;
  long growth_kib = 0;
  for (int round = 0; round < 2; ++round) {
    fs::remove_all(out / "curl");
    fs::create_directories(out / "curl");
    const std::string command =
        "curl --parallel --parallel-max 4 -s --fail -K '" + config.string() + "' >/dev/null 2>&1";
    const auto c0 = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    best_curl = std::min(best_curl, std::chrono::duration<double>(Clock::now() - c0).count());

    fs::remove_all(out / "launcher");
    fs::create_directories(out / "launcher");
    auto context = krvn::bench::bench_context();
    krvn::bench::reset_peak_memory();
    const long before = krvn::bench::status_kib("VmRSS");
    const auto o0 = Clock::now();
    const std::string failure =
        krvn::bench::start_job(out / "launcher", context, manifest, 4).get();
    const double seconds = std::chrono::duration<double>(Clock::now() - o0).count();
    if (!failure.empty()) {
      std::fprintf(stderr, "download failed: %s\n", failure.c_str());
      return 1;
    }
    best_ours = std::min(best_ours, seconds);
    growth_kib = std::max(growth_kib, krvn::bench::status_kib("VmHWM") - before);
  }

  std::printf("files: %d x %zu bytes = %.1f MB into %s\n", files, size, total / 1e6,
              out.string().c_str());
  std::printf("curl --parallel-max 4: %.2f s (%.1f MB/s)\n", best_curl, total / 1e6 / best_curl);
  std::printf("launcher, 4 in flight: %.2f s (%.1f MB/s)\n", best_ours, total / 1e6 / best_ours);
  std::printf("throughput ratio launcher/curl: %.3f (goal >= 0.9)\n", best_curl / best_ours);
  std::printf("launcher peak memory growth: %.1f MB (goal <= 64)\n", growth_kib / 1024.0);
  fs::remove_all(out);
  return 0;
}
