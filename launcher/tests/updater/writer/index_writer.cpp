// A child for the kill loop: finishes files and saves "installed.json" after each, over and
// over, until it is killed. Arguments: the install folder and a seed.
//
// With "exit" in place of the seed it ends by itself instead, the way the launcher does, while
// runtime tasks are still saving the index: shutdown, then return from main.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "core/runtime.hpp"
#include "updater/index.hpp"

namespace {

krvn::updater::LocalIndex index_of_round(unsigned round) {
  krvn::updater::LocalIndex index;
  index.version = "v" + std::to_string(round);
  for (unsigned i = 0; i < 64; ++i) index.files["f" + std::to_string(i)] = {round, "ab"};
  return index;
}

int exit_while_saving(const std::filesystem::path& dir) {
  for (unsigned task = 0; task < 4; ++task) {
    krvn::runtime::spawn("saver", [dir, task]() -> krvn::runtime::Task<void> {
      for (unsigned round = task;; round += 4) {
        (void)krvn::updater::save_index(index_of_round(round), dir);
        auto saving = krvn::runtime::run_blocking(
            [&] { return krvn::updater::save_index(index_of_round(round), dir); });
        (void)co_await std::move(saving);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  krvn::runtime::shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path dir = argv[1];
  if (std::string_view(argv[2]) == "exit") return exit_while_saving(dir);
  unsigned seed = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  krvn::updater::LocalIndex index = krvn::updater::load_index(dir);
  for (unsigned round = 0;; ++round) {
    const std::string path = "f" + std::to_string((seed + round) % 16);
    std::string content(1000 + (seed * 7 + round) % 50000, static_cast<char>('a' + round % 26));
    krvn::common::Sha256 digest;
    digest.update(content);
    // As a finished download does: the checked file replaces the target by one rename, then
    // the index records it.
    if (!krvn::common::atomic_write(dir / path, content, ".part")) return 3;
    index.files[path] = {content.size(), digest.finish_hex()};
    index.version = "v" + std::to_string(round);
    if (!krvn::updater::save_index(index, dir)) return 4;
  }
}
