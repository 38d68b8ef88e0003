// The game client's whole life on the offline content base, through the page bridge: install
// from nothing, pause, resume, verify, repair a corrupted file, switch the game language and the
// Vulkan overlay, cancel.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "common/fs.hpp"

namespace krvn::bridge_test {
namespace {

using namespace std::chrono_literals;

class ClientUpdate : public LauncherBridge {
 protected:
  ClientUpdate() {
    ::setenv("MOCK_SPEED_MBPS", "40", 1);
    windows = home.path() / "windows";
    std::filesystem::create_directories(windows / "System32");
    std::ofstream(windows / "System32" / "vulkan-1.dll") << "x";
    ::setenv("WINDIR", windows.c_str(), 1);
  }
  ~ClientUpdate() override {
    stop_launcher();
    ::unsetenv("MOCK_SPEED_MBPS");
    ::unsetenv("WINDIR");
  }

  Json call(const std::string& command, Json args = Json::object()) {
    auto reply = app->invoke(command, std::move(args));
    EXPECT_TRUE(reply.has_value()) << command << ": " << reply.error().dump();
    return reply ? *reply : Json();
  }
  Json info() { return call("get_client_info"); }
  std::string state() { return info().value("state", ""); }
  void wait_state(const std::string& wanted, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (state() != wanted) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "state " << info().dump();
      std::this_thread::sleep_for(20ms);
    }
  }
  Json settings_with(const std::function<void(Json&)>& change) {
    Json s = call("get_settings");
    change(s);
    return Json{{"settings", s}};
  }

  std::filesystem::path windows;
};

// The partial files of an install folder and their sizes.
std::map<std::string, std::uintmax_t> partial_sizes(const std::filesystem::path& dir) {
  std::map<std::string, std::uintmax_t> sizes;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(it->path(), size_ec);
    if (it->path().extension() == ".part" && !size_ec) sizes[it->path().string()] = size;
  }
  return sizes;
}

// The mock client's sizes: the base files in English, the two Russian files in place of the
// English ones, and the Vulkan overlay's two files beside them.
constexpr std::uint64_t kBaseBytes = 22750233;
constexpr std::uint64_t kRussianBytes = kBaseBytes - 103961 - 98304 + 130691 + 121856;
constexpr std::uint64_t kRussianVulkanBytes = kRussianBytes + 7854080 + 1920;

TEST_F(ClientUpdate, InstallPauseResumeVerifyRepairAndSwitch) {
  start_launcher(/*mock=*/true, "http://127.0.0.1:1");
  // Never the default folder: beside the test programs it is shared by every test.
  call("set_settings",
       settings_with([&](Json& s) { s["install_dir"] = (home.path() / "client").string(); }));
  Json checked = call("check_update");
  EXPECT_EQ(checked["state"], "NotInstalled");
  EXPECT_EQ(checked["remote_version"], "0.9.22");
  const std::uint64_t client_bytes = checked["total_size"].get<std::uint64_t>();
  EXPECT_EQ(client_bytes, kBaseBytes);
  EXPECT_EQ(checked["pending_size"], client_bytes);
  const std::filesystem::path dir = checked["install_dir"].get<std::string>();

  // Install, paused halfway: a file finished and more than a few chunks in partial files.
  call("start_update");
  auto kept_so_far = [&] {
    std::uintmax_t bytes = 0;
    for (const auto& [path, size] : partial_sizes(dir)) bytes += size;
    return bytes;
  };
  for (int i = 0; i < 3000 && (info()["pending_files"].get<std::uint64_t>() ==
                                   checked["pending_files"].get<std::uint64_t>() ||
                               kept_so_far() < 1048576);
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  call("pause_update");
  Json paused = info();
  EXPECT_EQ(paused["state"], "Paused");
  EXPECT_LT(paused["pending_size"].get<std::uint64_t>(), client_bytes);
  EXPECT_GT(paused["pending_size"].get<std::uint64_t>(), 0u);

  // Resumed slowly and paused again: every partial file kept grew from where it stood, so no
  // byte of it was fetched again (a file started over would hold at most a few slow chunks).
  const auto kept = partial_sizes(dir);
  std::uintmax_t kept_bytes = 0;
  for (const auto& [path, size] : kept) kept_bytes += size;
  ASSERT_GT(kept_bytes, 4u * 65536) << "too little kept at the pause to tell";
  ::setenv("MOCK_SPEED_MBPS", "0.25", 1);
  ASSERT_TRUE(app->invoke("resume_update").has_value());
  std::this_thread::sleep_for(300ms);
  call("pause_update");
  ::setenv("MOCK_SPEED_MBPS", "40", 1);
  const auto grown = partial_sizes(dir);
  for (const auto& [path, size] : kept) {
    if (grown.contains(path)) {
      EXPECT_GE(grown.at(path), size) << path;
    } else {  // its last chunk came
      EXPECT_TRUE(std::filesystem::exists(path.substr(0, path.size() - 5))) << path;
    }
  }
  ASSERT_TRUE(app->invoke("resume_update").has_value());
  EXPECT_FALSE(app->invoke("resume_update").has_value());  // already Downloading
  wait_state("Ready", 120s);
  Json ready = info();
  EXPECT_EQ(ready["local_version"], "0.9.22");
  EXPECT_EQ(ready["installed_size"], client_bytes);
  EXPECT_EQ(ready["pending_files"], 0);
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }

  // Verify, then corrupt one byte and let verification repair it.
  call("verify_files");
  wait_state("Ready");
  const std::filesystem::path exe = dir / "WorldOfTanks.exe";
  ASSERT_TRUE(std::filesystem::exists(exe));
  auto original = common::read_file(exe);
  ASSERT_TRUE(original.has_value());
  std::string corrupt = *original;
  corrupt[corrupt.size() / 2] ^= 0x55;
  ASSERT_TRUE(common::atomic_write(exe, corrupt).has_value());
  call("verify_files");
  wait_state("Ready");
  EXPECT_EQ(*common::read_file(exe), *original);

  // The game language: Russian files come, and the index records the new overlay.
  Json saved = call("set_settings", settings_with([](Json& s) { s["game_language"] = "ru"; }));
  EXPECT_EQ(saved["game_language"], "ru");
  wait_state("Ready", 120s);
  for (int i = 0; i < 500 && info()["game_language_applied"] != "ru"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(info()["game_language_applied"], "ru");
  EXPECT_EQ(info()["installed_size"], kRussianBytes);

  // Vulkan on, cancelled while it downloads: the switch is still to come.
  call("set_settings", settings_with([](Json& s) { s["vulkan_dxvk"] = true; }));
  for (int i = 0; i < 500 && state() != "Downloading"; ++i) std::this_thread::sleep_for(5ms);
  if (state() == "Downloading") {
    call("cancel_update");
    EXPECT_EQ(state(), "UpdateAvailable");
    call("start_update");
  }
  wait_state("Ready", 120s);
  Json vulkan = info();
  bool applied = false;
  for (const auto& o : vulkan["optional_overlays"]) {
    if (o["id"] == "dxvk") applied = o["applied"].get<bool>();
  }
  EXPECT_TRUE(applied) << vulkan.dump();
  EXPECT_EQ(vulkan["installed_size"], kRussianVulkanBytes);
}

}  // namespace
}  // namespace krvn::bridge_test

namespace krvn::bridge_test {
namespace {

// A page text too long for any path is refused and never stored.
TEST_F(LauncherBridge, OversizedInstallFolderIsRefusedWithoutBeingStored) {
  start_launcher(/*mock=*/true, "http://127.0.0.1:1");
  auto before = app->invoke("get_settings");
  ASSERT_TRUE(before.has_value());
  // Just above the longest path: the settings command refuses it.
  Json longer = *before;
  longer["install_dir"] = std::string(4097, 'a');
  auto refused = app->invoke("set_settings", Json{{"settings", longer}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()["kind"], "validation") << refused.error().dump().substr(0, 200);
  EXPECT_EQ(refused.error()["message"], "install_dir_too_long");
  // Ten megabytes never reach the store, whichever layer refuses them.
  Json huge = *before;
  huge["install_dir"] = std::string(10u << 20, 'a');
  EXPECT_FALSE(app->invoke("set_settings", Json{{"settings", huge}}).has_value());
  EXPECT_EQ(*app->invoke("get_settings"), *before);
  stop_launcher();
}

}  // namespace
}  // namespace krvn::bridge_test
