// The launcher an end-to-end test starts on the mock, on a session bus of the test's own: its
// environment, the files it reads in the test's home, and the processes of it that the test
// started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/leftover_processes.hpp"
#include "testing/temp_home.hpp"

namespace krvn::e2e {

// The built-in mock's web API and content, the default profile: nothing of the developer's own
// environment choosing another server or profile.
inline void set_mock_env(testing::TempHome& home) {
  home.set_env("MOCK_API", "1");
  home.set_env("MOCK_CDN", std::nullopt);
  home.set_env("KRVN_PROFILE", std::nullopt);
}

// On the mock, driven through automation, in `locale` ("en_GB").
inline void set_mock_launcher_env(testing::TempHome& home, const std::string& bus,
                                  const std::string& locale) {
  home.set_env("DBUS_SESSION_BUS_ADDRESS", bus);
  home.set_env("KRVN_AUTOMATION", "1");
  home.set_env("LANGUAGE", locale);
  home.set_env("LC_ALL", std::nullopt);
  home.set_env("LANG", locale + ".UTF-8");
  set_mock_env(home);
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

// A fixture's side of the launcher it starts (the fixture derives from this beside
// ::testing::Test): the test's home, the files the launcher reads there, its processes.
class LauncherHome {
 protected:
  // The client folder the settings name.
  std::filesystem::path client() const { return home_.path() / "client"; }
  // The launcher's key-value store, beside its settings.
  std::filesystem::path store_file() const {
    return home_.path() / "home/.config/pro.korvane.launcher/settings.json";
  }
  std::vector<pid_t> launchers() const { return launcher_processes(KRVN_LAUNCHER_BIN, home_); }
  // Waits, looking every `step`, until the launcher's processes are gone or `bound` has passed
  // since `quit`; gives the milliseconds from `quit` to the end of the wait.
  long long launchers_gone_ms(std::chrono::steady_clock::time_point quit,
                              std::chrono::steady_clock::duration bound,
                              std::chrono::milliseconds step) const {
    while (!launchers().empty() && std::chrono::steady_clock::now() - quit < bound) {
      std::this_thread::sleep_for(step);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 quit)
        .count();
  }

  // The settings the launcher starts with: the client folder, no Discord presence, and `extra`.
  void write_settings(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json settings = {{"install_dir", client().string()}, {"discord_presence", false}};
    settings.update(extra);
    std::filesystem::create_directories(store_file().parent_path());
    std::ofstream(store_file()) << nlohmann::json({{"settings", settings}}).dump();
  }

  // An installed client of `version` holding `files`.
  void installed_client(const std::string& version,
                        const nlohmann::json& files = nlohmann::json::object()) const {
    std::filesystem::create_directories(client());
    std::ofstream(client() / "installed.json")
        << nlohmann::json(
               {{"version", version}, {"overlays", nlohmann::json::array()}, {"files", files}})
               .dump();
  }

  testing::TempHome home_;
};

}  // namespace krvn::e2e
