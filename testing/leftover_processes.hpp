// Ends processes a test started through another program (a WebDriver's browser) and that may
// outlive it: every process whose environment holds exactly `entry` ("HOME=/tmp/..."), as no
// other process on the machine shares a test's own home.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace krvn::testing {

inline std::vector<pid_t> processes_with_env(std::string_view entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < env.size()) {
      std::size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (std::string_view(env).substr(start, end - start) == entry) {
        found.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

// SIGTERM, up to `grace` for them to go, then SIGKILL for the rest.
inline void end_processes_with_env(std::string_view entry,
                                   std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  for (pid_t pid : processes_with_env(entry)) ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!processes_with_env(entry).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : processes_with_env(entry)) ::kill(pid, SIGKILL);
}

}  // namespace krvn::testing
