// The launcher an end-to-end test starts on the mock, on a session bus of the test's own: its
// environment, and the processes of it that the test started.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/leftover_processes.hpp"
#include "testing/temp_home.hpp"

namespace krvn::e2e {

// Driven through automation, in `locale` ("en_GB"), with nothing of the developer's own
// environment choosing another server or profile.
inline void set_mock_launcher_env(testing::TempHome& home, const std::string& bus,
                                  const std::string& locale) {
  home.set_env("DBUS_SESSION_BUS_ADDRESS", bus);
  home.set_env("KRVN_AUTOMATION", "1");
  home.set_env("LANGUAGE", locale);
  home.set_env("LC_ALL", std::nullopt);
  home.set_env("LANG", locale + ".UTF-8");
  home.set_env("MOCK_API", "1");
  home.set_env("MOCK_CDN", std::nullopt);
  home.set_env("KRVN_PROFILE", std::nullopt);
}

// The processes of `binary` whose home is the test's (not the driver, its web processes or a game).
inline std::vector<pid_t> launcher_processes(const std::filesystem::path& binary,
                                             const testing::TempHome& home) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(binary, ec);
  for (pid_t pid : testing::processes_with_env("HOME=" + (home.path() / "home").string())) {
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == canonical) out.push_back(pid);
  }
  return out;
}

}  // namespace krvn::e2e
