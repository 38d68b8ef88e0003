// The real launcher window through WebKitWebDriver: the styled sign-in screen in the detected
// language, shown only once the start-up data is in, and the page's content policy at work.
// Screenshots go to <build>/screenshots/page for a person to look at.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "testing/temp_home.hpp"
#include "testing/webdriver_session.hpp"

namespace krvn {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::webdriver::request;

class PageWindow : public ::testing::TestWithParam<const char*> {
 protected:
  std::string language() const { return GetParam(); }

  void SetUp() override {
    home_.set_env("KRVN_AUTOMATION", "1");
    // WebKit takes the page's preferred languages from these.
    home_.set_env("LANGUAGE", language());
    home_.set_env("LC_ALL", std::nullopt);
    home_.set_env("LANG", language() + ".UTF-8");
    home_.set_env("MOCK_API", "1");
    home_.set_env("MOCK_CDN", std::nullopt);
    home_.set_env("KRVN_PROFILE", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  }

  void TearDown() override {
    web_.stop(home_.path() / "home");
  }

  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") {
    return web_.invoke(command, args, shown);
  }

  Json execute(const std::string& script) { return web_.execute(script); }

  testing::TempHome home_;
  testing::webdriver::Session web_;
};

using testing::webdriver::wait_for;

TEST_P(PageWindow, ShowsTheStyledSignInScreenInTheDetectedLanguage) {
  const bool russian = language().starts_with("ru");
  const std::string title = russian ? "С ВОЗВРАЩЕНИЕМ" : "WELCOME BACK";
  const Json found = wait_for(
      [&] { return execute("return document.querySelector('.wg-dialog-title')?.textContent ?? null;"); },
      [&](const Json& v) { return v == Json(title); }, 30s);
  EXPECT_EQ(found, Json(title));
  EXPECT_EQ(execute("return document.documentElement.lang;"), Json(russian ? "ru" : "en"));
  // The page showed the window itself, after the start-up data.
  EXPECT_EQ(wait_for([&] { return invoke("plugin:window|is_visible"); },
                     [](const Json& v) { return v == Json({{"ok", true}}); }, 10s),
            Json({{"ok", true}}));
  EXPECT_EQ(execute("return getComputedStyle(document.querySelector('.app-frame')).borderTopWidth;"),
            Json("26px"));
  const Json font = wait_for(
      [&] {
        const Json body = {{"script",
                            "const done = arguments[0]; document.fonts.ready.then(() => "
                            "done([...document.fonts].map((f) => f.status)));"},
                           {"args", Json::array()}};
        const Json answer = request("POST", web_.url() + "/execute/async", &body);
        return answer.is_object() ? answer["value"] : Json();
      },
      [](const Json& v) { return v == Json::array({"loaded"}); }, 10s);
  EXPECT_EQ(font, Json::array({"loaded"}));

  const Json shot = request("GET", web_.url() + "/screenshot");
  ASSERT_TRUE(shot.is_object() && shot["value"].is_string()) << shot.dump();
  auto png = common::decode_base64(shot["value"].get<std::string>());
  ASSERT_TRUE(png);
  const std::filesystem::path folder = std::filesystem::path(KRVN_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ("window-sign-in-" + language().substr(0, 2) + ".png"), std::ios::binary)
      << *png;
}

TEST_P(PageWindow, ThePolicyRefusesAForeignFetchAndLetsAnHttpsPictureThrough) {
  wait_for([&] { return execute("return document.querySelector('.wg-dialog-title') !== null;"); },
           [](const Json& v) { return v == Json(true); }, 30s);
  const Json body = {
      {"script",
       "const done = arguments[0]; const seen = [];"
       "document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));"
       "fetch('https://127.0.0.1:9/x').catch(() => {}).finally(() => {"
       "  const img = new Image(); img.src = 'https://127.0.0.1:9/picture.png';"
       "  document.body.appendChild(img);"
       "  setTimeout(() => done(seen), 500); });"},
      {"args", Json::array()}};
  const Json answer = request("POST", web_.url() + "/execute/async", &body);
  ASSERT_TRUE(answer.is_object()) << "no answer";
  const Json& seen = answer["value"];
  ASSERT_TRUE(seen.is_array()) << answer.dump();
  bool connect = false;
  for (const auto& directive : seen) {
    const std::string d = directive.get<std::string>();
    if (d.starts_with("connect-src")) connect = true;
    EXPECT_FALSE(d.starts_with("img-src")) << seen.dump();
  }
  EXPECT_TRUE(connect) << seen.dump();
}

// The Russian locale is not generated on a test machine: the window must take the language
// from the environment all the same.
INSTANTIATE_TEST_SUITE_P(Languages, PageWindow, ::testing::Values("ru_RU", "en_GB"),
                         [](const auto& info) { return std::string(info.param).substr(0, 2); });

}  // namespace
}  // namespace krvn
