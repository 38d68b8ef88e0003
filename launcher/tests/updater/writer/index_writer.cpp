// A child for the kill loop: finishes files and saves "installed.json" after each, over and
// over, until it is killed. Arguments: the install folder and a seed.
#include <cstdlib>
#include <string>

#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "updater/index.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path dir = argv[1];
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
