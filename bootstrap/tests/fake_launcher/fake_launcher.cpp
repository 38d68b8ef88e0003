// Stands in for krvn-launcher in end-to-end runs of the bootstrap: answers --version like the
// real one and records every other start as one JSON line in "launcher-runs.jsonl" beside
// itself (its version, its arguments, its working folder, the descriptors it was given).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../../../testing/open_descriptors.hpp"

int main(int argc, char** argv) {
  const nlohmann::json fds = krvn::testing::open_descriptors();
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::fputs("krvn-launcher " FAKE_LAUNCHER_VERSION "\n", stdout);
      return 0;
    }
  }
  nlohmann::json run;
  run["version"] = FAKE_LAUNCHER_VERSION;
  run["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) run["args"].push_back(argv[i]);
  run["cwd"] = std::filesystem::current_path().string();
  run["fds"] = fds;
  const std::string line =
      run.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  const auto record =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "launcher-runs.jsonl";
  const int fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written ? 0 : 1;
}
