// A player's evening in the real window on the offline mock, through the page's own controls:
// sign in, slow the downloads in the settings, install the client with a pause on the way, add a
// mod from a signed catalog on 127.0.0.1, play the stand-in game for over a minute and come back
// to the window with the play time booked. Screenshots of every step go to <build>/screenshots/e2e.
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
#include "common/sha256.hpp"
#include "launcher_files.hpp"
#include "mock_launcher.hpp"
#include "mods/catalog.hpp"
#include "mods/verify.hpp"
#include "testing/http_server.hpp"
#include "testing/mod_signer.hpp"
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

using testing::webdriver::wait_for;

// A small signed catalog under <base>/api: one mod of three files, each answered slowly so the
// install shows its progress.
class ModCatalog {
 public:
  ModCatalog() {
    mods::CatalogMod mod;
    mod.slug = "big-sight";
    mod.name = "Big Sight";
    mod.summary = "A larger sniper reticle";
    mod.version.version = "1.2.0";
    mod.version.client_version = "0.9.7";
    Json files = Json::array();
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"a.dds", std::string(3000, 'a')}, {"b.dds", std::string(3000, 'b')}, {"c.xml", "<c/>"}};
    for (const auto& [name, content] : contents) {
      common::Sha256 digest;
      digest.update(content);
      const std::string url = "/files/" + name;
      mod.version.files.push_back({"res_mods/0.9.7/gui/sight/" + name, content.size(),
                                   digest.finish_hex(), server_.base_url() + url});
      server_.on("GET", url, [content](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(700ms);
        res.set_content(content, "application/octet-stream");
      });
    }
    for (const auto& f : mod.version.files) {
      files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}, {"url", f.url}});
    }
    const Json body = {
        {"mods",
         {{{"slug", mod.slug}, {"name", mod.name}, {"author", "Korvane"}, {"summary", mod.summary},
           {"description", ""}, {"category", "interface"}, {"icon_url", nullptr},
           {"version",
            {{"version", mod.version.version}, {"changelog", ""}, {"client_version", "0.9.7"},
             {"files", files}, {"published_at", nullptr},
             {"signature", signer_.sign_base64(mods::signed_text(mod))}}}}}}};
    server_.answer("GET", "/api/mods", 200, body.dump());
  }
  std::string api_base() const { return server_.base_url() + "/api"; }
  std::string public_key() const { return signer_.public_hex(); }
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path.starts_with("/files/") ? 1 : 0;
    return n;
  }

 private:
  testing::ModSigner signer_;
  testing::TestServer server_;
};

class GameRun : public ::testing::Test, protected e2e::LauncherHome {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    // A tray and a keyring of this test's own.
    ASSERT_TRUE(tray_.start(true)) << "no private bus with a tray watcher and a keyring";
    e2e::set_mock_launcher_env(home_, tray_.address(), "en_GB");
    // Everything else answers from the mock; the mods come from the catalog above.
    home_.set_env("KRVN_API_BASE", catalog_.api_base());
    home_.set_env("KRVN_MODS_PUBKEY", catalog_.public_key());
    // The client goes to a folder of this test (the default one beside the programs is shared).
    // The page picks a folder only through the desktop's folder dialog, which the driver cannot
    // reach: the launcher finds it in its settings from the start.
    fs::create_directories(store_file().parent_path());
    std::ofstream(store_file()) << Json({{"settings", {{"install_dir", client().string()}}}}).dump();
    ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  }

  void TearDown() override { web_.stop(home_.path() / "home"); }

  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") {
    return web_.invoke(command, args, shown);
  }
  Json execute(const std::string& script) { return web_.execute(script); }

  // The first element matching `css` (or an XPath starting with '/'), or an empty text.
  std::string element(const std::string& css) {
    const Json body = {{"using", css.starts_with('/') ? "xpath" : "css selector"}, {"value", css}};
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
    // Pictures are decoded after the first paint of a view.
    std::this_thread::sleep_for(400ms);
    const Json shot = web_.screenshot();
    ASSERT_TRUE(shot.is_string()) << step;
    const auto png = common::decode_base64(shot.get<std::string>());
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
  Json text_of(const std::string& css) {
    return execute("return document.querySelector('" + css + "')?.textContent ?? null;");
  }
  // Waits for the main button to read `label`.
  Json wait_button(const std::string& label, std::chrono::seconds timeout) {
    return wait_for([&] { return text_of("[data-testid=main-button]"); },
                    [&](const Json& v) { return v == Json(label); }, timeout);
  }
  // One key pressed and released on the focused element.
  bool press(const std::string& key) {
    const Json body = {{"actions",
                        {{{"type", "key"},
                          {"id", "keyboard"},
                          {"actions", {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}}}}}}};
    const Json answer = request("POST", web_.url() + "/actions", &body);
    return answer.is_object() && answer["value"].is_null();
  }
  ::testing::AssertionResult tab(const std::string& name) {
    return click("//a[contains(@class,'nav-link')][contains(., '" + name + "')]");
  }

  // Marks a step in the test's output with the seconds since the start.
  void step(const std::string& name) {
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    std::fprintf(stderr, "[%7.1f s] %s\n", seconds, name.c_str());
  }
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();

  ModCatalog catalog_;
  e2e::TrayHost tray_;
  testing::webdriver::Session web_;
};

TEST_F(GameRun, SignInInstallPlayAndComeBackWithThePlayTimeBooked) {
  step("0-started");
  ASSERT_EQ(wait_for([&] { return execute("return !!document.querySelector('[data-testid=login-form]');"); },
                     [](const Json& v) { return v == Json(true); }, 60s),
            Json(true));
  ASSERT_EQ(wait_visible(true, 20s), Json({{"ok", true}}));
  const fs::path client = this->client();

  // Sign in through the page's own form.
  ASSERT_TRUE(type_into("[data-testid=login-form] input[autocomplete=username]", kLogin));
  ASSERT_TRUE(type_into("[data-testid=login-form] input[autocomplete=current-password]", kPassword));
  step("1-sign-in");
  screenshot("1-sign-in");
  ASSERT_TRUE(click("[data-testid=login-form] button[type=submit]"));
  const Json player = wait_for([&] { return text_of("[data-testid=nav-player]"); },
                               [](const Json& v) { return v.is_string(); }, 30s);
  ASSERT_TRUE(player.is_string()) << "not signed in: " << player.dump();
  ASSERT_EQ(wait_button("INSTALL", 30s), Json("INSTALL"));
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

  // Settings: a speed limit slow enough to pause the download on its way, and no Discord
  // status; each lands in "settings.json" at once.
  ASSERT_TRUE(tab("Settings"));
  // A click on the list opens the desktop's own menu, out of the driver's reach: the list takes
  // the focus and the arrow key picks the choice after "no limit".
  ASSERT_EQ(execute("const s = [...document.querySelectorAll('.field')].find((f) => f.textContent.startsWith('Speed limit'))"
                    "?.querySelector('select'); if (!s || s.value !== '0') return false; s.focus(); return true;"),
            Json(true));
  ASSERT_TRUE(press("\uE015"));
  ASSERT_TRUE(click("//label[contains(@class,'toggle-row')][contains(., 'Discord status')]"));
  const auto stored = [&] {
    const Json store = Json::parse(e2e::read_text(store_file()), nullptr, false);
    return store.is_object() && store.contains("settings") ? store["settings"] : Json();
  };
  const Json saved = wait_for(stored, [](const Json& v) {
    return v.is_object() && v.value("download_limit_kbps", 0) == 1024 && v.value("discord_presence", true) == false;
  }, 10s);
  EXPECT_EQ(saved.value("download_limit_kbps", 0), 1024) << saved.dump();
  EXPECT_EQ(saved.value("discord_presence", true), false) << saved.dump();
  EXPECT_EQ(saved.value("install_dir", ""), client.string()) << saved.dump();
  // The window's frame stays in place: nothing scrolled the page itself to reach a control.
  EXPECT_EQ(execute("return [document.scrollingElement.scrollTop, document.getElementById('root').scrollTop,"
                    " document.querySelector('.app-frame').getBoundingClientRect().top];"),
            Json::array({0, 0, 0}));
  step("3-settings");
  screenshot("3-settings");

  // The main button asks for the folder, then downloads with progress.
  ASSERT_TRUE(click("[data-testid=main-button]"));
  // The folder shows once the dialog has read the settings.
  const Json folder = wait_for([&] { return text_of("[data-testid=install-folder]"); },
                               [](const Json& v) { return v.is_string() && v != ""; }, 10s);
  EXPECT_EQ(folder, Json(client.string()));
  wait_for([&] { return text_of("[data-testid=install-size]"); }, [](const Json& v) { return v.is_string(); }, 10s);
  step("4-install-dialog");
  screenshot("4-install-dialog");
  ASSERT_TRUE(click("//*[@data-testid='install-dialog']//button[normalize-space()='Install']"));
  ASSERT_EQ(wait_button("PAUSE", 30s), Json("PAUSE"));
  const Json stats = wait_for([&] { return text_of("[data-testid=footer-stats]"); },
                              [](const Json& v) { return v.is_string() && v != "" && v != "0%"; }, 30s);
  ASSERT_TRUE(stats.is_string() && stats.get<std::string>().ends_with('%')) << stats.dump();
  step("5-installing");
  screenshot("5-installing");

  // Paused, the download keeps its place; resumed, it runs to the end.
  ASSERT_TRUE(click("[data-testid=main-button]"));
  ASSERT_EQ(wait_button("RESUME", 10s), Json("RESUME"));
  EXPECT_EQ(client_state(), Json({{"ok", "Paused"}}));
  const Json paused_at = text_of("[data-testid=footer-stats]");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(text_of("[data-testid=footer-stats]"), paused_at);
  step("6-paused");
  screenshot("6-paused");
  ASSERT_TRUE(click("[data-testid=main-button]"));
  ASSERT_EQ(wait_button("PLAY", 150s), Json("PLAY"));
  EXPECT_EQ(client_state(), Json({{"ok", "Ready"}}));
  EXPECT_GT(execute("return window.__seen.progress;").get<int>(), 0);
  EXPECT_TRUE(fs::is_regular_file(client / "WorldOfTanks.exe"));
  step("7-installed");
  screenshot("7-installed");

  // A mod from the signed catalog, installed from its card with progress.
  ASSERT_TRUE(tab("Mods"));
  const std::string card = "//*[@data-slug='big-sight']";
  ASSERT_EQ(wait_for([&] { return Json(!element(card).empty()); }, [](const Json& v) { return v == Json(true); }, 20s),
            Json(true));
  ASSERT_TRUE(click(card + "//button[normalize-space()='Install']"));
  EXPECT_EQ(wait_for([&] { return Json(!element(card + "//*[@data-testid='mod-progress']").empty()); },
                     [](const Json& v) { return v == Json(true); }, 10s),
            Json(true));
  step("8-mod-installing");
  screenshot("8-mod-installing");
  EXPECT_EQ(wait_for([&] { return Json(!element(card + "//*[contains(@class,'mod-badge')]").empty()); },
                     [](const Json& v) { return v == Json(true); }, 30s),
            Json(true));
  EXPECT_EQ(catalog_.file_requests(), 3u);
  bool on_disk = false;
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    on_disk = on_disk || (entry.path().filename() == "c.xml" && e2e::read_text(entry.path()) == "<c/>");
  }
  EXPECT_TRUE(on_disk) << "the mod's file is not in the client folder";
  step("9-mod-installed");
  screenshot("9-mod-installed");
  ASSERT_TRUE(tab("News"));

  // The stand-in game, found first by its name, plays for a while and writes a game log.
  fs::copy_file(KRVN_FAKEGAME_BIN, client / "Korvane.exe");
  std::ofstream(client / "fakegame.script")
      << "log BigWorld client starting on 03/15/24 12:34:56\n"
      << "log [SPACE] Loading space: spaces/01_karelia\n"
      << "sleep " << kRunMilliseconds << "\nexit 0\n";
  // PLAY: the click waits for the window to be drawn again, and it is hidden by then.
  ASSERT_EQ(execute("const b = document.querySelector('[data-testid=main-button]');"
                    "if (!b || b.disabled) return false; b.click(); return true;"),
            Json(true));
  EXPECT_EQ(wait_for([&] { return client_state(); }, [](const Json& v) { return v == Json({{"ok", "Running"}}); }, 10s),
            Json({{"ok", "Running"}}));
  // Hidden, not minimized.
  EXPECT_EQ(wait_visible(false, 10s), Json({{"ok", false}}));
  EXPECT_EQ(invoke("plugin:window|is_minimized"), Json({{"ok", false}}));
  // No picture of a hidden window: the driver's screenshot waits for it to be drawn.
  step("10-hidden-while-playing");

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
  step("11-shown-during-the-game");
  screenshot("11-shown-during-the-game");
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
  step("12-back-after-the-game");
  screenshot("12-back-after-the-game");
}

}  // namespace
}  // namespace krvn
