// A whole client install from a local server: the check (manifest and plan) and the download
// phase of the launcher's updater, against `curl --parallel --parallel-max 4` and `sync` of the
// same files, and the slowest status answer (what `get_client_info` returns, asked every 20 ms
// from another thread as the window would) while the launcher works.
//
//   install_bench [files=3000] [min bytes=1024] [max bytes=4096] [curl=1]
//                 [folder=$TMPDIR/krvn-install-bench]
//
// `install_bench 100000 0 0 0` installs 100,000 empty files without the curl round.
// KRVN_BENCH_NO_OWN_CHECK=1 leaves out each small file's own write-error check after its
// batch's flush, to show what that check costs; KRVN_BENCH_NO_FLUSH=1 leaves out every flush
// (files, folders, the disk), to show what the transfers cost without them.
#include <fmt/format.h>
#include <httplib.h>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "core/runtime.hpp"
#include "download_server.hpp"
#include "updater/control.hpp"
#include "updater/download_phase.hpp"
#include "updater/handle.hpp"
#include "updater/status.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace krvn;
using bench::seconds_since;

namespace {

// The length depends only on n, so a run with the same arguments always gets the same files. With
// min 1024 and max 4096 the step is taken modulo 3073: file 1 gets 1024 + 1773 = 2797 bytes, file
// 2 gets 1024 + 473 = 1497. When max is not above min every file has exactly min bytes, and the
// test also keeps the unsigned subtraction from wrapping.
std::string content_of(std::size_t n, std::size_t min, std::size_t max) {
  const std::size_t size = min + (max > min ? (n * 7919) % (max - min + 1) : 0);
  std::string out(size, '\0');
  // Starting from n makes neighbouring files differ, so their digests differ too unless they are
  // empty; the start repeats every 251 files.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + n) % 251);
  return out;
}

// The content base in a child process, so its work stays out of the launcher's figures.
class Server {
 public:
  // The handlers hold references into the outer lambda's captures. That works because
  // ChildServer's constructor keeps the lambda alive in the child for as long as it listens. The
  // child sees the files and manifest as they were at the fork, so both must be complete by then.
  Server(std::shared_ptr<const std::vector<std::string>> files, std::string manifest)
      : child_([files, manifest = std::move(manifest)](httplib::Server& server) {
          // Small answers would otherwise wait for the peer's delayed acknowledgement.
          server.set_tcp_nodelay(true);
          server.Get("/client/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/json");
          });
          server.Get(R"(/file/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
            // The route's pattern admits digits only, so stoul meets no other text here.
            const std::size_t n = std::stoul(req.matches[1]);
            if (n >= files->size()) {
              res.status = 404;
              return;
            }
            res.set_content((*files)[n], "application/octet-stream");
          });
        }) {}
  std::string base() const { return child_.base(); }

 private:
  bench::ChildServer child_;
};

// Runs a coroutine on the runtime's strand and blocks the caller until it ends; an exception from
// the task is rethrown here. Call it from outside the strand, as main does, since the wait would
// otherwise hold up the very task it waits for.
template <class T>
T wait_for(runtime::Task<T> task) {
  return asio::co_spawn(runtime::strand(), std::move(task), asio::use_future).get();
}

// Replaces only the per-file check with an immediate 0; the other flushes keep the behaviour of
// the base.
struct NoOwnCheck final : common::FlushSeam {
  int sync_own(int, const fs::path&) override { return 0; }
};
struct NoFlush final : common::FlushSeam {
  int fsync(int, const fs::path&) override { return 0; }
  int syncfs(int, const fs::path&) override { return 0; }
  int sync_own(int, const fs::path&) override { return 0; }
  int sync_folder(const fs::path&) override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
  // Static, because the library is handed their addresses and worker threads may use them until
  // the process ends.
  static NoOwnCheck no_own_check;
  static NoFlush no_flush;
  auto asked = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
  };
  // Leaving out every flush wins when both variables are set. Only a value starting with '1'
  // counts, so "true" changes nothing.
  if (asked("KRVN_BENCH_NO_FLUSH")) {
    common::set_flush_seam(&no_flush);
    std::printf("every flush left out\n");
  } else if (asked("KRVN_BENCH_NO_OWN_CHECK")) {
    common::set_flush_seam(&no_own_check);
    std::printf("each small file's own write-error check left out\n");
  }
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
  const std::size_t min = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::size_t max =
      argc > 3 ? std::max<std::size_t>(min, std::strtoull(argv[3], nullptr, 10)) : 4096;
  const bool with_curl = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path out =
      argc > 5 ? fs::path(argv[5]) : fs::path(tmp != nullptr ? tmp : "/tmp") / "krvn-install-bench";
  ::setenv("no_proxy", "*", 1);
  // Both contenders must reach the loopback server directly. curl inherits this environment, and
  // it is changed while the process still has a single thread.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }

  auto files = std::make_shared<std::vector<std::string>>();
  std::string manifest = R"({"version":"1","total_size":0,"files":[)";
  std::uint64_t bytes = 0;
  for (std::size_t n = 0; n < count; ++n) {
    files->push_back(content_of(n, min, max));
    bytes += files->back().size();
    common::Sha256 digest;
    digest.update(files->back());
    if (n > 0) manifest += ',';
    // File 1234 becomes res/packages/p001/f001234.bin with the address /file/1234. The address
    // carries no host because the port is known only once the server runs, and the server needs
    // the finished manifest to start.
    manifest += fmt::format(R"({{"path":"res/packages/p{:03}/f{:06}.bin","size":{},"sha256":"{}",)"
                            R"("url":"/file/{}"}})",
                            n / 1000, n, files->back().size(), digest.finish_hex(), n);
  }
  manifest += "]}";
  // Before any thread exists: the server is a forked child.
  Server server(files, manifest);
  // Whatever the folder held is deleted here and again at the end of a successful run, so the
  // fifth argument must name a folder that can be lost.
  fs::remove_all(out);
  fs::create_directories(out);
  std::printf("files: %zu, %llu bytes, manifest %.1f MB, into %s\n", count,
              static_cast<unsigned long long>(bytes), manifest.size() / 1e6, out.string().c_str());

  if (with_curl) {
    const fs::path config = out / "curl.cfg";
    {
      std::ofstream cfg(config);
      for (std::size_t n = 0; n < count; ++n) {
        // A thousand files to a folder, like the manifest's paths; --create-dirs makes the
        // folders.
        cfg << "url = \"" << server.base() << "/file/" << n << "\"\noutput = \""
            << (out / "curl" / std::to_string(n / 1000) / std::to_string(n)).string() << "\"\n";
      }
    }
    const std::string command = "curl --parallel --parallel-max 4 --create-dirs -s --fail -K '" +
                                config.string() + "' >/dev/null 2>&1";
    const auto c0 = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    const double curl_s = seconds_since(c0);
    // curl does not flush what it writes, so the sync is timed separately and added to give a
    // figure comparable with an install that flushes its own files.
    const auto s0 = Clock::now();
    if (std::system("sync") != 0) return 1;
    const double sync_s = seconds_since(s0);
    std::printf("curl --parallel-max 4: %.2f s, then sync: %.2f s, together %.2f s\n", curl_s,
                sync_s, curl_s + sync_s);
  }

  api::ApiClient api;
  api.cdn_base = server.base();
  updater::UpdaterShared shared;
  shared.install_dir = out / "launcher";
  shared.state = updater::UpdateState::of(updater::UpdateState::Kind::NotInstalled);
  // The same number of transfers as curl's --parallel-max.
  shared.download_threads = 4;
  updater::Updater up = updater::make_updater(nullptr, api, std::move(shared), 0);

  std::atomic<bool> done{false};
  std::atomic<std::int64_t> worst_us{0};
  // Below zero means no answer has been timed yet.
  std::atomic<std::int64_t> first_us{-1};
  std::atomic<double> worst_at{0};
  const auto begin = Clock::now();
  std::atomic<int> answers{0};
  std::thread window([&] {
    while (!done.load()) {
      const auto t0 = Clock::now();
      (void)updater::update_status(*up.shared);
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      // The first answer also probes the Vulkan loader, once per process.
      if (first_us.load() < 0) {
        first_us = us;
      } else if (us > worst_us.load()) {
        // Plain loads and stores suffice for the maximum, as this thread alone writes it. Answers
        // of 9, 2 and 5 ms print as first 9.0 and slowest of the other 2 as 5.0.
        worst_us = us;
        worst_at = seconds_since(begin);
      }
      ++answers;
      // The pause follows the answer, so a slow answer also delays the next question.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto l0 = Clock::now();
  auto checked = wait_for(updater::check_and_autostart(up));
  const double check_s = seconds_since(l0);
  if (!checked) {
    std::fprintf(stderr, "check failed: %s\n", checked.error().display().c_str());
    return 1;
  }
  const auto d0 = Clock::now();
  auto started = wait_for(updater::start_download(up));
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
    return 1;
  }
  // The download is timed until the state stops being busy, not until start_download returns.
  // Polling can add about 5 ms to the figure.
  while (updater::current_update_state(*up.shared).busy()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double download_s = seconds_since(d0);
  // Set before the join, or the status thread would never leave its loop; after the join its
  // figures are final.
  done = true;
  window.join();
  const auto end = updater::current_update_state(*up.shared);
  std::printf("launcher: check %.2f s, download %.2f s, together %.2f s, ends %s\n", check_s,
              download_s, check_s + download_s, end.debug().c_str());
  std::printf("status answers: first %.1f ms, slowest of the other %d %.1f ms (at %.1f s)\n",
              first_us.load() / 1000.0, answers.load() - 1, worst_us.load() / 1000.0,
              worst_at.load());
  runtime::shutdown();
  fs::remove_all(out);
  // Leaving the busy state is not proof of success, so only Ready gives exit code 0.
  return end == updater::UpdateState::of(updater::UpdateState::Kind::Ready) ? 0 : 1;
}
