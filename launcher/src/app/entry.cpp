#include "app/entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "build_config.hpp"
#include "common/platform.hpp"

namespace krvn {

bool is_version_request(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg == "--version" || arg == "-V") return true;
  }
  return false;
}

int launcher_main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  if (is_version_request(args)) {
    std::string line =
        std::string(common::kLauncherStem) + " " + std::string(build::kLauncherVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return run();
}

}  // namespace krvn
