// Downloads N files from a local HTTP server with four transfers in flight, with
// `curl --parallel --parallel-max 4` and with the launcher's file download, in rounds in which
// the two take turns going first (with a `sync` before each), and prints every round's ratio and
// the launcher's best throughput as a ratio of curl's together with how much its memory grew, and
// the processor time each spent per gigabyte (which a loaded machine disturbs less than the
// wall time).
//
//   download_bench [files=200] [bytes per file=5000000] [output folder=$TMPDIR/krvn-dl-bench]
//                  [rounds=2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "bench_download_common.hpp"
#include "common/sha256.hpp"
#include "download_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// User and system seconds of this process (RUSAGE_SELF) or of its waited-for children.
struct CpuTime {
  double user = 0;
  double system = 0;
  CpuTime operator-(const CpuTime& o) const { return {user - o.user, system - o.system}; }
  CpuTime& operator+=(const CpuTime& o) {
    user += o.user;
    system += o.system;
    return *this;
  }
  double total() const { return user + system; }
};

CpuTime cpu_time(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5'000'000;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path out =
      argc > 3 ? fs::path(argv[3]) : fs::path(tmp != nullptr ? tmp : "/tmp") / "krvn-dl-bench";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;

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
  CpuTime curl_cpu;
  CpuTime ours_cpu;
  // Each contender starts with the other's dirty pages written out, so neither pays for them.
  const auto run_curl = [&]() -> double {
    fs::remove_all(out / "curl");
    fs::create_directories(out / "curl");
    ::sync();
    const std::string command =
        "curl --parallel --parallel-max 4 -s --fail -K '" + config.string() + "' >/dev/null 2>&1";
    const CpuTime curl_cpu0 = cpu_time(RUSAGE_CHILDREN);
    const auto c0 = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - c0).count();
    curl_cpu += cpu_time(RUSAGE_CHILDREN) - curl_cpu0;
    return seconds;
  };
  const auto run_ours = [&]() -> double {
    fs::remove_all(out / "launcher");
    fs::create_directories(out / "launcher");
    ::sync();
    auto context = krvn::bench::bench_context();
    krvn::bench::reset_peak_memory();
    const long before = krvn::bench::status_kib("VmRSS");
    const CpuTime ours_cpu0 = cpu_time(RUSAGE_SELF);
    const auto o0 = Clock::now();
    const std::string failure =
        krvn::bench::start_job(out / "launcher", context, manifest, 4).get();
    const double seconds = std::chrono::duration<double>(Clock::now() - o0).count();
    ours_cpu += cpu_time(RUSAGE_SELF) - ours_cpu0;
    if (!failure.empty()) {
      std::fprintf(stderr, "download failed: %s\n", failure.c_str());
      std::exit(1);
    }
    growth_kib = std::max(growth_kib, krvn::bench::status_kib("VmHWM") - before);
    return seconds;
  };
  // The contenders take turns in who goes first, so neither always meets a warmer cache.
  for (int round = 0; round < rounds; ++round) {
    double curl_s = 0;
    double ours_s = 0;
    if (round % 2 == 0) {
      curl_s = run_curl();
      ours_s = run_ours();
    } else {
      ours_s = run_ours();
      curl_s = run_curl();
    }
    best_curl = std::min(best_curl, curl_s);
    best_ours = std::min(best_ours, ours_s);
    std::printf("round %d (%s first): curl %.2f s, launcher %.2f s, ratio launcher/curl %.3f\n",
                round + 1, round % 2 == 0 ? "curl" : "launcher", curl_s, ours_s, curl_s / ours_s);
  }

  std::printf("files: %d x %zu bytes = %.1f MB into %s\n", files, size, total / 1e6,
              out.string().c_str());
  std::printf("curl --parallel-max 4: %.2f s (%.1f MB/s)\n", best_curl, total / 1e6 / best_curl);
  std::printf("launcher, 4 in flight: %.2f s (%.1f MB/s)\n", best_ours, total / 1e6 / best_ours);
  std::printf("ratio of the best rounds launcher/curl: %.3f (goal >= 0.9)\n",
              best_curl / best_ours);
  std::printf("launcher peak memory growth: %.1f MB (goal <= 64)\n", growth_kib / 1024.0);
  const double gigabytes = total * rounds / 1e9;
  std::printf("processor s/GB: curl %.2f (user %.2f, system %.2f), launcher %.2f (user %.2f, "
              "system %.2f); launcher/curl %.2f\n",
              curl_cpu.total() / gigabytes, curl_cpu.user / gigabytes,
              curl_cpu.system / gigabytes, ours_cpu.total() / gigabytes,
              ours_cpu.user / gigabytes, ours_cpu.system / gigabytes,
              ours_cpu.total() / curl_cpu.total());
  fs::remove_all(out);
  return 0;
}
