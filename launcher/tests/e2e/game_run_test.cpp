// A player's evening in the real window on the offline mock: sign in through the page's form,
// install the client, play the stand-in game for over a minute, come back to the window with
// the play time booked. Screenshots of every step go to <build>/screenshots/e2e.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "launcher_files.hpp"
#include "testing/temp_home.hpp"
#include "testing/webdriver_session.hpp"
#include "tray_host.hpp"

namespace krvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::webdriver::request;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kLogin = "commander@korvane.pro";
constexpr const char* kPassword = "tanks2026go";
// Long enough that the run counts as play time, which starts at a minute.
constexpr int kRunMilliseconds = 62000;

Json wait_for(const std::function<Json()>& probe, const std::function<bool(const Json&)>& done,
              std::chrono::seconds timeout) {
  Json value;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    value = probe();
    if (done(value)) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return value;
}

class GameRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    // A tray and a keyring of this test's own.
    ASSERT_TRUE(tray_.start(true)) << "no private bus with a tray watcher and a keyring";
    home_.set_env("DBUS_SESSION_BUS_ADDRESS", tray_.address());
    home_.set_env("KRVN_AUTOMATION", "1");
    home_.set_env("LANGUAGE", "en_GB");
    home_.set_env("LC_ALL", std::nullopt);
    home_.set_env("LANG", "en_GB.UTF-8");
    home_.set_env("MOCK_API", "1");
    home_.set_env("MOCK_CDN", std::nullopt);
    home_.set_env("KRVN_PROFILE", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  }

  void TearDown() override { web_.stop(home_.path() / "home"); }

  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") {
    return web_.invoke(command, args, shown);
  }
  Json execute(const std::string& script) { return web_.execute(script); }

  // The first element matching `css`, or an empty text.
  std::string element(const std::string& css) {
    const Json body = {{"using", "css selector"}, {"value", css}};
    const Json found = request("POST", web_.url() + "/element", &body);
    if (!found.is_object() || !found["value"].is_object() || !found["value"].contains(kElementKey)) {
      return {};
    }
    return found["value"][kElementKey].get<std::string>();
  }
  bool type_into(const std::string& css, const std::string& text) {
    const std::string id = element(css);
    if (id.empty()) return false;
    const Json body = {{"text", text}};
    const Json answer = request("POST", web_.url() + "/element/" + id + "/value", &body);
    return answer.is_object() && answer["value"].is_null();
  }
  ::testing::AssertionResult click(const std::string& css) {
    const std::string id = element(css);
    if (id.empty()) return ::testing::AssertionFailure() << "no element " << css;
    const Json body = Json::object();
    const Json answer = request("POST", web_.url() + "/element/" + id + "/click", &body);
    if (answer.is_object() && answer["value"].is_null()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << css << ": " << answer.dump();
  }

  // Saves the window as <step>.png.
  void screenshot(const std::string& step) {
    const Json shot = request("GET", web_.url() + "/screenshot");
    ASSERT_TRUE(shot.is_object() && shot["value"].is_string()) << step << ": " << shot.dump();
    const auto png = common::decode_base64(shot["value"].get<std::string>());
    ASSERT_TRUE(png.has_value()) << step;
    const fs::path folder(KRVN_SCREENSHOT_DIR);
    fs::create_directories(folder);
    std::ofstream(folder / ("game-run-" + step + ".png"), std::ios::binary) << *png;
  }

  Json visible() { return invoke("plugin:window|is_visible"); }
  Json wait_visible(bool shown, std::chrono::seconds timeout) {
    return wait_for([&] { return visible(); },
                    [&](const Json& v) { return v == Json({{"ok", shown}}); }, timeout);
  }
  Json client_state() { return invoke("get_client_info", Json::object(), "v.state"); }

  // The launcher's key-value store, beside its settings.
  fs::path store_file() const {
    return home_.path() / "home/.config/pro.korvane.launcher/settings.json";
  }

  // Marks a step in the test's output with the seconds since the start.
  void step(const std::string& name) {
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    std::fprintf(stderr, "[%7.1f s] %s\n", seconds, name.c_str());
  }
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();

  e2e::TrayHost tray_;
  testing::TempHome home_;
  testing::webdriver::Session web_;
};

TEST_F(GameRun, SignInInstallPlayAndComeBackWithThePlayTimeBooked) {
  // Sign in through the page's own form.
  ASSERT_EQ(wait_for([&] { return execute("return !!document.querySelector('[data-testid=login-form]');"); },
                     [](const Json& v) { return v == Json(true); }, 60s),
            Json(true));
  ASSERT_EQ(wait_visible(true, 20s), Json({{"ok", true}}));
  ASSERT_TRUE(type_into("[data-testid=login-form] input[autocomplete=username]", kLogin));
  ASSERT_TRUE(type_into("[data-testid=login-form] input[autocomplete=current-password]", kPassword));
  step("1-sign-in");
  screenshot("1-sign-in");
  ASSERT_TRUE(click("[data-testid=login-form] button[type=submit]"));
  const Json player = wait_for(
      [&] { return execute("return document.querySelector('[data-testid=nav-player]')?.textContent ?? null;"); },
      [](const Json& v) { return v.is_string(); }, 30s);
  ASSERT_TRUE(player.is_string()) << "not signed in: " << player.dump();
  step("2-signed-in");
  screenshot("2-signed-in");

  // The page's events as the page's own listeners see them.
  ASSERT_EQ(execute("window.__seen = {progress: 0, states: [], sessions: [], dxvk: 0};"
                    "const l = window.__KRVN__.listen;"
                    "l('update://progress', () => { window.__seen.progress++; });"
                    "l('update://state', (e) => window.__seen.states.push(e.payload.state));"
                    "l('game://session', (e) => window.__seen.sessions.push(e.payload));"
                    "l('game://dxvk-failed', () => { window.__seen.dxvk++; });"
                    "return true;"),
            Json(true));

  // Install into a folder of this test (the default one beside the programs is shared). The
  // page has no install button yet: the steps go through its bridge.
  const fs::path client = home_.path() / "client";
  Json settings = invoke("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  settings["ok"]["install_dir"] = client.string();
  settings["ok"]["minimize_on_launch"] = true;
  settings["ok"]["discord_presence"] = false;
  ASSERT_TRUE(invoke("set_settings", Json{{"settings", settings["ok"]}}).contains("ok"));
  const Json checked = invoke("check_update", Json::object(), "v.state");
  ASSERT_EQ(checked, Json({{"ok", "NotInstalled"}}));
  ASSERT_EQ(invoke("start_update"), Json({{"ok", nullptr}}));
  wait_for([&] { return execute("return window.__seen.progress;"); },
           [](const Json& v) { return v.is_number() && v.get<int>() > 0; }, 60s);
  step("3-installing");
  screenshot("3-installing");
  ASSERT_EQ(wait_for([&] { return client_state(); },
                     [](const Json& v) { return v == Json({{"ok", "Ready"}}) || v.dump().find("Error") != std::string::npos; },
                     240s),
            Json({{"ok", "Ready"}}));
  EXPECT_GT(execute("return window.__seen.progress;").get<int>(), 0);
  EXPECT_TRUE(fs::is_regular_file(client / "WorldOfTanks.exe"));
  step("4-installed");
  screenshot("4-installed");

  // The stand-in game, found first by its name, plays for a while and writes a game log.
  fs::copy_file(KRVN_FAKEGAME_BIN, client / "Korvane.exe");
  std::ofstream(client / "fakegame.script")
      << "log BigWorld client starting on 03/15/24 12:34:56\n"
      << "log [SPACE] Loading space: spaces/01_karelia\n"
      << "sleep " << kRunMilliseconds << "\nexit 0\n";
  const Json launched = invoke("launch_game");
  ASSERT_EQ(launched, Json({{"ok", nullptr}}));
  EXPECT_EQ(client_state(), Json({{"ok", "Running"}}));
  // Hidden, not minimized.
  EXPECT_EQ(wait_visible(false, 10s), Json({{"ok", false}}));
  EXPECT_EQ(invoke("plugin:window|is_minimized"), Json({{"ok", false}}));
  // No picture of a hidden window: the driver's screenshot waits for it to be drawn.
  step("5-hidden-while-playing");

  // The game started signed in: the one-time token file, owner-only, and the game's record.
  const fs::path autologin = client / "krvn_autologin.json";
  ASSERT_TRUE(fs::exists(autologin));
  struct stat info {};
  ASSERT_EQ(::stat(autologin.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Json token = Json::parse(e2e::read_text(autologin), nullptr, false);
  ASSERT_TRUE(token.is_object()) << e2e::read_text(autologin);
  EXPECT_EQ(token["login"], kLogin);
  const Json record = wait_for([&] { return Json::parse(e2e::read_text(client / "fakegame.json"), nullptr, false); },
                               [](const Json& v) { return v.is_object(); }, 10s);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["cwd"], client.string());
  EXPECT_EQ(record["argv"], Json::array());

  // Brought back from the tray while the game runs, the window's own close button only hides
  // it again: the launcher stays up for the game.
  ASSERT_TRUE(tray_.item(10s)) << "no tray icon";
  const auto entries = tray_.menu();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Open launcher");  // the page's language
  ASSERT_TRUE(tray_.click(entries[0].label));
  ASSERT_EQ(wait_visible(true, 10s), Json({{"ok", true}}));
  step("6-shown-during-the-game");
  screenshot("6-shown-during-the-game");
  // Clicked in the page's script: the driver's own click waits for the window to be drawn
  // again, and it is hidden by then.
  step("close clicked");
  ASSERT_EQ(execute("const b = document.querySelector('a.sysbtn-close');"
                    "if (!b) return false; b.click(); return true;"),
            Json(true));
  EXPECT_EQ(wait_visible(false, 10s), Json({{"ok", false}}));
  EXPECT_EQ(client_state(), Json({{"ok", "Running"}}));

  // The game ends: the window comes back by itself, the token is spent, the run is booked.
  ASSERT_EQ(wait_visible(true, std::chrono::seconds(kRunMilliseconds / 1000 + 60)), Json({{"ok", true}}));
  ASSERT_EQ(wait_for([&] { return client_state(); },
                     [](const Json& v) { return v == Json({{"ok", "Ready"}}); }, 20s),
            Json({{"ok", "Ready"}}));
  EXPECT_FALSE(fs::exists(autologin));
  const Json sessions = wait_for([&] { return execute("return window.__seen.sessions;"); },
                                 [](const Json& v) { return v.is_array() && !v.empty(); }, 20s);
  ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << sessions.dump();
  const int seconds = sessions[0]["seconds"].get<int>();
  EXPECT_GE(seconds, 60);
  EXPECT_LT(seconds, kRunMilliseconds / 1000 + 60);
  EXPECT_EQ(sessions[0]["total_seconds"], seconds);  // the first run of this login
  EXPECT_EQ(invoke("get_play_time"), Json({{"ok", {{"local_seconds", seconds}}}}));
  const Json store = Json::parse(e2e::read_text(store_file()), nullptr, false);
  ASSERT_TRUE(store.is_object()) << e2e::read_text(store_file());
  EXPECT_EQ(store[std::string("play_seconds.") + kLogin], seconds) << store.dump();
  EXPECT_EQ(execute("return window.__seen.dxvk;"), Json(0));
  const Json states = execute("return window.__seen.states;");
  ASSERT_TRUE(states.is_array());
  EXPECT_NE(std::find(states.begin(), states.end(), Json("Running")), states.end()) << states.dump();
  EXPECT_EQ(states.back(), "Ready") << states.dump();
  EXPECT_EQ(execute("return document.querySelector('[data-testid=nav-player]')?.textContent ?? null;"),
            player);  // the server's larger total still leads the shown play time
  const std::string log = e2e::wait_for_log(e2e::log_folder(home_.path()), "launcher.log",
                                            "game exited: Ok(Some(0)) after ", 10s);
  EXPECT_NE(log.find("game exited: Ok(Some(0)) after " + std::to_string(seconds) + "s"),
            std::string::npos)
      << log;
  step("7-back-after-the-game");
  screenshot("7-back-after-the-game");
}

}  // namespace
}  // namespace krvn
