// Drives the real launcher window through WebKitWebDriver: the page bridge, the dispatcher's
// refusals and two commands, end to end. Needs an X display (scripts/test starts Xvfb).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "launcher_files.hpp"
#include "mock_launcher.hpp"
#include "testing/temp_home.hpp"
#include "testing/webdriver_session.hpp"

namespace krvn {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::webdriver::request;

class WebDriverSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    home_.set_env("KRVN_AUTOMATION", "1");
    e2e::set_mock_env(home_);
    ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  }

  void TearDown() override {
    web_.stop(home_.path() / "home");
  }

  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") {
    return web_.invoke(command, args, shown);
  }

  // `call`, a script expression giving a promise, once the bridge is there: as invoke answers.
  Json call_in_page(const std::string& call) {
    const Json body = {{"script",
                        "const [done] = arguments;"
                        "const wait = () => window.__KRVN__ ? Promise.resolve()"
                        "  : new Promise((r) => setTimeout(r, 50)).then(wait);"
                        "wait().then(() => " +
                            call +
                            ")"
                            "  .then((v) => done({ok: v === undefined ? null : v}),"
                            "        (e) => done({err: e}));"},
                       {"args", Json::array()}};
    const Json answer = request("POST", web_.url() + "/execute/async", &body);
    if (!answer.is_object()) return Json("no answer");
    return answer["value"];
  }

  Json execute(const std::string& script) { return web_.execute(script); }

  testing::TempHome home_;
  testing::webdriver::Session web_;
};

TEST_F(WebDriverSession, PageReachesTheDispatcherThroughTheBridge) {
  const Json info = invoke("get_app_info");
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(info["ok"]["version"], "0.1.25");
  EXPECT_EQ(info["ok"]["mock"], true);
  EXPECT_EQ(info["ok"]["mock_cdn"], false);
  // The page sees the members in their declared order.
  EXPECT_EQ(invoke("get_app_info", Json::object(), "Object.keys(v)"),
            Json({{"ok",
                   {"version", "mock", "mock_cdn", "api_base", "game_host", "game_port",
                    "default_install_dir"}}}));

  EXPECT_EQ(invoke("Login"), Json({{"err", "Command Login not found"}}));
  EXPECT_EQ(invoke("login", {{"login", "a"}}),
            Json({{"err",
                   "invalid args `password` for command `login`: command login missing "
                   "required key password"}}));

  const Json settings = invoke("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_EQ(settings["ok"]["language"], "auto");
  EXPECT_EQ(settings["ok"]["download_threads"], 4);
  EXPECT_EQ(settings["ok"]["use_relay"], false);
  EXPECT_EQ(settings["ok"].size(), 11u);
}

// A page message the shell will not read whole is answered with an error, and the window then
// goes on answering.
TEST_F(WebDriverSession, ADeepOrHugePageMessageIsRefusedAndTheWindowGoesOn) {
  EXPECT_EQ(
      call_in_page("(() => { let o = 1; for (let i = 0; i < 10000; i++) o = [o];"
                   "  return window.__KRVN__.invoke('get_settings', {x: o}); })()"),
      Json({{"err", "invalid args for command get_settings: nested deeper than 127 levels"}}));
  EXPECT_EQ(
      call_in_page("window.__KRVN__.invoke('nosuch', {x: 'a'.repeat(2 * 1024 * 1024)})"),
      Json({{"err", "invalid args for command nosuch: the message is larger than 1048576 bytes"}}));
  const Json settings = invoke("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_EQ(settings["ok"]["language"], "auto");
}

// The start as a user sees it: the daily log (named by the UTC day) holds the starting line
// with its fields, and the page shows the window, which starts hidden.
TEST_F(WebDriverSession, LogsTheStartAndShowsTheMainWindow) {
  const std::string log =
      e2e::wait_for_log(e2e::log_folder(home_.path()), "launcher.log", "launcher starting", 30s);
  EXPECT_NE(log.find(" INFO krvn_launcher_lib: launcher starting version=\"0.1.25\" mock=true "
                     "mock_cdn=false api="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" profile=None"), std::string::npos) << log;

  // The page asks for the window once get_app_info answered; the web view then reports itself
  // visible and the shell the window shown.
  Json state;
  Json shown;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    state = execute("return document.visibilityState;");
    shown = invoke("plugin:window|is_visible");
    if (state == Json("visible") && shown == Json({{"ok", true}})) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(state, Json("visible"));
  EXPECT_EQ(shown, Json({{"ok", true}}));
  EXPECT_EQ(invoke("plugin:window|is_decorated"), Json({{"ok", false}}));
}

// A launcher left idle must stay up: a sanitizer check that misread WebKit's own clean-up once
// ended it after about twelve seconds.
TEST_F(WebDriverSession, StaysUpWhenIdleAndStillAnswers) {
  ASSERT_TRUE(invoke("get_app_info").contains("ok"));
  std::this_thread::sleep_for(30s);
  const Json info = invoke("get_app_info");
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(info["ok"]["version"], "0.1.25") << info.dump();

  // What the window shows after the wait, for a look by eye.
  const Json shot = web_.screenshot();
  ASSERT_TRUE(shot.is_string());
  const auto png = common::decode_base64(shot.get<std::string>());
  ASSERT_TRUE(png.has_value());
  std::ofstream(std::filesystem::temp_directory_path() / "krvn-idle-window.png", std::ios::binary)
      << *png;
}

// The page installs the client from the offline content base and pauses it halfway, in the
// real window; the state events reach the page's listener.
TEST_F(WebDriverSession, PageInstallsAndPausesTheClient) {
  const Json listening = execute(
      "window.__states = [];"
      "window.__KRVN__.listen('update://state', (e) => window.__states.push(e.payload.state));"
      "return true;");
  ASSERT_EQ(listening, Json(true));
  // Never the default folder: beside the test programs it is shared by every test.
  Json settings = invoke("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  settings["ok"]["install_dir"] = (home_.path() / "client").string();
  const Json saved = invoke("set_settings", Json{{"settings", settings["ok"]}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json checked = invoke("check_update", Json::object(), "[v.state, v.pending_files]");
  ASSERT_EQ(checked["ok"][0], "NotInstalled") << checked.dump();
  const int files = checked["ok"][1].get<int>();
  ASSERT_EQ(invoke("start_update"), Json({{"ok", nullptr}}));
  Json pending;
  for (int i = 0; i < 600; ++i) {
    pending = invoke("get_client_info", Json::object(), "v.pending_files");
    if (pending["ok"].is_number() && pending["ok"].get<int>() < files) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(invoke("pause_update"), Json({{"ok", nullptr}}));
  const Json paused = invoke("get_client_info", Json::object(), "[v.state, v.pending_files]");
  EXPECT_EQ(paused["ok"][0], "Paused") << paused.dump();
  EXPECT_GT(paused["ok"][1].get<int>(), 0);
  EXPECT_LT(paused["ok"][1].get<int>(), files);
  const Json states = execute("return window.__states;");
  ASSERT_TRUE(states.is_array()) << states.dump();
  EXPECT_NE(std::find(states.begin(), states.end(), Json("Downloading")), states.end());
  EXPECT_EQ(states.back(), "Paused") << states.dump();

  const Json shot = web_.screenshot();
  if (shot.is_string()) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/client-paused.b64";
    std::ofstream(path) << shot.get<std::string>();
  }
}

}  // namespace
}  // namespace krvn
