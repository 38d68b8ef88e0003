// The tray icon of the real launcher in a notification area of the test's own: its title and
// Russian menu at start, the menu following the page's language, and "quit" ending the program
// through its exit handling.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "launcher_files.hpp"
#include "mock_launcher.hpp"
#include "testing/leftover_processes.hpp"
#include "testing/temp_home.hpp"
#include "testing/webdriver_session.hpp"
#include "tray_host.hpp"

namespace krvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

template <class T>
T poll_until(const std::function<T()>& probe, const std::function<bool(const T&)>& done,
             std::chrono::seconds timeout) {
  T value = probe();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(value) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    value = probe();
  }
  return value;
}

std::vector<std::string> labels(const std::vector<e2e::TrayMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.label);
  return out;
}

class TrayWindow : public ::testing::Test, protected e2e::LauncherHome {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(host_.start()) << "no private bus with a tray watcher";
    // A Russian page keeps the menu's start texts; it tells the backend its language itself.
    e2e::set_mock_launcher_env(home_, host_.address(), "ru_RU");
    ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  }

  void TearDown() override { web_.stop(home_.path() / "home"); }

  Json visible() { return web_.invoke("plugin:window|is_visible"); }
  Json wait_visible(bool shown) {
    return poll_until<Json>([&] { return visible(); },
                            [&](const Json& v) { return v == Json({{"ok", shown}}); }, 15s);
  }

  void screenshot(const std::string& step) {
    const Json shot = web_.screenshot();
    ASSERT_TRUE(shot.is_string()) << step;
    const auto png = common::decode_base64(shot.get<std::string>());
    ASSERT_TRUE(png.has_value());
    const fs::path folder(KRVN_SCREENSHOT_DIR);
    fs::create_directories(folder);
    std::ofstream(folder / ("tray-" + step + ".png"), std::ios::binary) << *png;
  }

  e2e::TrayHost host_;
  testing::webdriver::Session web_;
};

TEST_F(TrayWindow, MenuOpensTheWindowFollowsTheLanguageAndQuits) {
  ASSERT_TRUE(host_.item(60s)) << "the launcher registered no tray icon";
  EXPECT_EQ(host_.item_text("Title"), "Korvane");
  EXPECT_EQ(poll_until<std::vector<std::string>>([&] { return labels(host_.menu()); },
                                                 [](const auto& v) { return v.size() == 2; }, 10s),
            (std::vector<std::string>{"Открыть лаунчер", "Выход"}));

  // The page may not hide the window (the game run shows "open" bringing a hidden one back);
  // a shown window stays shown.
  ASSERT_EQ(wait_visible(true), Json({{"ok", true}}));
  ASSERT_TRUE(host_.click("Открыть лаунчер"));
  EXPECT_EQ(wait_visible(true), Json({{"ok", true}}));
  screenshot("opened-from-the-menu");

  // The page's language relabels the menu; an unknown one gives the Russian texts back.
  ASSERT_EQ(web_.invoke("app_set_language", {{"lang", "en"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(poll_until<std::vector<std::string>>(
                [&] { return labels(host_.menu()); },
                [](const auto& v) { return v == std::vector<std::string>{"Open launcher", "Exit"}; }, 10s),
            (std::vector<std::string>{"Open launcher", "Exit"}));
  EXPECT_EQ(host_.item_text("Title"), "Korvane");

  // "quit" ends the program through its exit handling.
  ASSERT_FALSE(launchers().empty());
  ASSERT_TRUE(host_.click("Exit"));
  EXPECT_TRUE(poll_until<std::vector<pid_t>>([&] { return launchers(); },
                                             [](const auto& v) { return v.empty(); }, 30s)
                  .empty());
  const std::string log = e2e::wait_for_log(e2e::log_folder(home_.path()), "launcher.log",
                                            "voice: shutting down", 10s);
  EXPECT_NE(log.find("voice: shutting down"), std::string::npos) << log;
}

}  // namespace
}  // namespace krvn
