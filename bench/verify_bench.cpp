// Verification speed against `openssl dgst -sha256` over the same files, in one run:
//   verify_bench [total MiB = 2048] [files = 500] [folder = $TMPDIR/krvn-verify-bench]
// The files are written once and read from the page cache by every contender (each is run
// twice, the second run counts). Prints seconds, MiB/s and the ratio to openssl: one hashing
// thread against one openssl process, the verification's threads against as many openssl
// processes, each over an equal share of the files; and the parallel verification against
// plain reads of the same files with as many threads (the page cache's bandwidth). Files in the
// default folder are removed at the end.
#include "core/runtime.hpp"

#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.hpp"
#include "core/runtime.hpp"
#include "updater/download_file.hpp"
#include "updater/handle.hpp"
#include "updater/verify.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace krvn;
using bench::seconds_since;

namespace {

std::vector<api::ManifestFile> make_files(const fs::path& dir, std::uint64_t total, int count) {
  fs::create_directories(dir);
  std::mt19937_64 random(7);
  std::vector<api::ManifestFile> files;
  std::string block(1 << 20, '\0');
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("f{:04}.pkg", i);
    const std::uint64_t size = total / count;
    const fs::path path = dir / name;
    if (!fs::exists(path) || fs::file_size(path) != size) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (std::uint64_t left = size; left > 0;) {
        for (std::size_t j = 0; j < block.size(); j += 8) {
          const auto v = random();
          std::memcpy(block.data() + j, &v, 8);
        }
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    files.push_back({name, size, "", ""});
  }
  return files;
}

// `processes` openssl processes side by side, each over an equal share of the files.
double openssl_seconds(const fs::path& dir, int count, unsigned processes = 1) {
  const int share = (count + static_cast<int>(processes) - 1) / static_cast<int>(processes);
  const std::string command =
      fmt::format("cd '{}' && ls f*.pkg | xargs -P {} -n {} openssl dgst -sha256 > /dev/null",
                  dir.string(), processes, share);
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "openssl failed\n");
  return seconds_since(start);
}

// One file after the other through the digest the verification uses.
double single_seconds(const fs::path& dir, std::vector<api::ManifestFile>& files) {
  auto cancel = std::make_shared<CancelSignal>();
  const auto start = Clock::now();
  auto task = [&]() -> runtime::Task<void> {
    for (auto& f : files) {
      auto digest = co_await updater::hash_file(dir / f.path, cancel);
      if (digest) f.sha256 = *digest;
    }
  };
  asio::co_spawn(runtime::strand(), task(), asio::use_future).get();
  return seconds_since(start);
}

// The verification job itself, files hashed in parallel.
double verify_seconds(const fs::path& dir, const std::vector<api::ManifestFile>& files) {
  updater::UpdaterShared shared;
  shared.install_dir = dir;
  shared.state = updater::UpdateState::of(updater::UpdateState::Kind::Ready);
  api::Manifest target;
  target.version = "bench";
  target.files = files;
  target.total_size = api::sum_sizes(files);
  shared.effective = target;
  auto up = updater::make_updater(nullptr, api::ApiClient{}, std::move(shared), 0);
  const auto start = Clock::now();
  auto started = asio::co_spawn(runtime::strand(), updater::verify_command(up), asio::use_future).get();
  if (!started) std::fprintf(stderr, "verify: %s\n", started.error().display().c_str());
  while (updater::current_update_state(*up.shared).busy()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double s = seconds_since(start);
  fs::remove(dir / "installed.json");
  return s;
}

// Reading every file without hashing, `threads` at a time: what the page cache can give.
double read_seconds(const fs::path& dir, const std::vector<api::ManifestFile>& files,
                    unsigned threads) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < threads; ++t) {
    readers.emplace_back([&] {
      std::vector<char> buffer(1 << 20);
      for (std::size_t i = next++; i < files.size(); i = next++) {
        const int fd = ::open((dir / files[i].path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          std::perror(files[i].path.c_str());
          continue;
        }
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
      }
    });
  }
  for (auto& reader : readers) reader.join();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const int count = argc > 2 ? std::atoi(argv[2]) : 500;
  const char* tmp = std::getenv("TMPDIR");
  const bool own_folder = argc <= 3;
  const fs::path dir = own_folder ? fs::path(tmp ? tmp : "/tmp") / "krvn-verify-bench" : fs::path(argv[3]);
  auto files = make_files(dir, mib << 20, count);
  const double mb = static_cast<double>(mib);

  const unsigned n = updater::kVerifyParallel;
  openssl_seconds(dir, count);
  const double openssl = openssl_seconds(dir, count);
  openssl_seconds(dir, count, n);
  const double openssl_n = openssl_seconds(dir, count, n);
  single_seconds(dir, files);
  const double single = single_seconds(dir, files);
  verify_seconds(dir, files);
  const double parallel = verify_seconds(dir, files);
  read_seconds(dir, files, updater::kVerifyParallel);
  const double read = read_seconds(dir, files, updater::kVerifyParallel);

  fmt::print("{} MiB in {} files\n", mib, count);
  // Like against like: one thread against one openssl process, n threads against n processes.
  fmt::print("openssl dgst -sha256, 1 process    {:7.2f} s {:8.1f} MiB/s\n", openssl, mb / openssl);
  fmt::print("hash_file, one at a time           {:7.2f} s {:8.1f} MiB/s  {:.2f}x 1 openssl\n",
             single, mb / single, openssl / single);
  fmt::print("openssl dgst -sha256, {} processes  {:7.2f} s {:8.1f} MiB/s\n", n, openssl_n,
             mb / openssl_n);
  fmt::print("verify_files, {} threads            {:7.2f} s {:8.1f} MiB/s  {:.2f}x {} openssl\n", n,
             parallel, mb / parallel, openssl_n / parallel, n);
  fmt::print(
      "read only, {} threads               {:7.2f} s {:8.1f} MiB/s  verify_files at {:.2f}x of "
      "it\n",
      n, read, mb / read, read / parallel);
  fmt::print("(hash_file reads 256 KiB at a time, openssl 8 KiB)\n");
  if (own_folder) fs::remove_all(dir);
  return 0;
}
