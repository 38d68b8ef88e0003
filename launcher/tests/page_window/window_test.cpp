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
#include "testing/private_display.hpp"
#include "testing/temp_home.hpp"
#include "testing/webdriver_session.hpp"

namespace krvn {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::webdriver::request;

// Starts the launcher under WebDriver in a home of its own, with the locale as the test parameter.
// The environment must be complete before web_.start, because the launcher takes its language and
// mock settings from it at start-up. Tests then act through invoke for launcher commands and
// execute for scripts in the page.
class PageWindow : public ::testing::TestWithParam<const char*> {
 protected:
  std::string language() const { return GetParam(); }

  void SetUp() override {
    home_.set_env("KRVN_AUTOMATION", "1");
    // WebKit takes the page's preferred languages from these.
    home_.set_env("LANGUAGE", language());
    // LC_ALL would take precedence over LANG, so a value inherited from the machine has to go.
    home_.set_env("LC_ALL", std::nullopt);
    home_.set_env("LANG", language() + ".UTF-8");
    home_.set_env("MOCK_API", "1");
    home_.set_env("MOCK_CDN", std::nullopt);
    // A profile of its own: the keyring is the run's, and a session another test's launcher
    // stored under the default profile would sign this window in.
    home_.set_env("KRVN_PROFILE", "w" + std::to_string(::getpid()));
    // A fatal failure inside start only leaves start itself. The macro makes SetUp return as well,
    // and googletest then skips the test body.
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

  // Members are destroyed in reverse order, so the home outlives the session that uses it.
  testing::TempHome home_;
  testing::webdriver::Session web_;
};

using testing::webdriver::wait_for;

TEST_P(PageWindow, ShowsTheStyledSignInScreenInTheDetectedLanguage) {
  const bool russian = language().starts_with("ru");
  const std::string title = russian ? "С ВОЗВРАЩЕНИЕМ" : "WELCOME BACK";
  // Until the screen is drawn the selector finds nothing, and the script answers null instead of
  // failing, so polling goes on. wait_for hands back the last value it saw, which lets the check
  // below print what was there when time ran out.
  const Json found = wait_for(
      [&] { return execute("return document.querySelector('.wg-dialog-title')?.textContent ?? null;"); },
      [&](const Json& v) { return v == Json(title); }, 30s);
  EXPECT_EQ(found, Json(title));
  EXPECT_EQ(execute("return document.documentElement.lang;"), Json(russian ? "ru" : "en"));
  // The page showed the window itself, after the start-up data.
  EXPECT_EQ(wait_for([&] { return invoke("plugin:window|is_visible"); },
                     [](const Json& v) { return v == Json({{"ok", true}}); }, 10s),
            Json({{"ok", true}}));
  // The title would also be found on an unstyled page; the computed border shows that the style
  // sheet took effect.
  EXPECT_EQ(execute("return getComputedStyle(document.querySelector('.app-frame')).borderTopWidth;"),
            Json("26px"));
  const Json font = wait_for(
      [&] {
        // An asynchronous script gets its callback after the given arguments. The list is empty
        // here, so the callback is arguments[0]; passing an argument would move it. The answer is
        // the status of every font the document declares, and exactly one is expected.
        const Json body = {{"script",
                            "const done = arguments[0]; document.fonts.ready.then(() => "
                            "done([...document.fonts].map((f) => f.status)));"},
                           {"args", Json::array()}};
        const Json answer = request("POST", web_.url() + "/execute/async", &body);
        return answer.is_object() ? answer["value"] : Json();
      },
      [](const Json& v) { return v == Json::array({"loaded"}); }, 10s);
  EXPECT_EQ(font, Json::array({"loaded"}));

  const Json shot = web_.screenshot();
  ASSERT_TRUE(shot.is_string());
  auto png = common::decode_base64(shot.get<std::string>());
  ASSERT_TRUE(png);
  const std::filesystem::path folder = std::filesystem::path(KRVN_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  // The language is part of the name, as in window-sign-in-ru.png, so the two runs do not
  // overwrite each other's picture.
  std::ofstream(folder / ("window-sign-in-" + language().substr(0, 2) + ".png"), std::ios::binary)
      << *png;
}

TEST_P(PageWindow, ThePolicyRefusesAForeignFetchAndLetsAnHttpsPictureThrough) {
  wait_for([&] { return execute("return document.querySelector('.wg-dialog-title') !== null;"); },
           [](const Json& v) { return v == Json(true); }, 30s);
  // The listener is in place before the fetch, and the picture is added only once the fetch has
  // settled, so both can be recorded. The catch keeps the refused fetch from ending the script.
  // Whether the picture loads is of no interest, only whether the policy objects to it, and the
  // half second leaves time for that event to arrive.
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
  // After a script error the value is an object with the error, not the list, and the dump shows
  // it.
  ASSERT_TRUE(seen.is_array()) << answer.dump();
  bool connect = false;
  for (const auto& directive : seen) {
    const std::string d = directive.get<std::string>();
    if (d.starts_with("connect-src")) connect = true;
    EXPECT_FALSE(d.starts_with("img-src")) << seen.dump();
  }
  // Without this a page with no policy at all would pass, since it reports no violation for the
  // picture either.
  EXPECT_TRUE(connect) << seen.dump();
}

// The Russian locale is not generated on a test machine: the window must take the language
// from the environment all the same.
INSTANTIATE_TEST_SUITE_P(Languages, PageWindow, ::testing::Values("ru_RU", "en_GB"),
                         [](const auto& info) { return std::string(info.param).substr(0, 2); });


// The dialogs and check boxes by keyboard in the real window: Tab goes round a dialog's stops,
// its scrolling text among them, the arrows and PageDown scroll it, Escape closes it and gives
// the focus back, and a focused check box shows its ring. Screenshots of the focused states.
class PageKeyboard : public PageWindow {
 protected:
  // The private display comes first because the base SetUp starts the launcher, which reads
  // DISPLAY at that moment. If the display does not start, the launcher is not started either.
  void SetUp() override {
    const std::string display = display_.start();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    home_.set_env("DISPLAY", display);
    PageWindow::SetUp();
  }

  // The session's tokens live in the keyring the run shares: the next test starts as a guest.
  void TearDown() override {
    // The logout is a launcher command, so it has to run while the session is alive; the display
    // goes last because the window is still on it until then.
    invoke("logout", {{"all", false}});
    PageWindow::TearDown();
    display_.stop();
  }

  // The fixed key under which the WebDriver standard returns an element's reference.
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  // Gives an empty string when nothing matches or the answer has another form; type_into and click
  // turn that into false.
  std::string element(const std::string& css) {
    const Json body = {{"using", "css selector"}, {"value", css}};
    const Json found = request("POST", web_.url() + "/element", &body);
    if (!found.is_object() || !found["value"].is_object() || !found["value"].contains(kElementKey)) return {};
    return found["value"][kElementKey].get<std::string>();
  }
  bool type_into(const std::string& css, const std::string& text) {
    const std::string id = element(css);
    if (id.empty()) return false;
    const Json body = {{"text", text}};
    const Json answer = request("POST", web_.url() + "/element/" + id + "/value", &body);
    // WebDriver answers null to a command that succeeded and an error object otherwise.
    return answer.is_object() && answer["value"].is_null();
  }
  bool click(const std::string& css) {
    const std::string id = element(css);
    if (id.empty()) return false;
    const Json body = Json::object();
    const Json answer = request("POST", web_.url() + "/element/" + id + "/click", &body);
    return answer.is_object() && answer["value"].is_null();
  }
  // Keys pressed on the focused element, `shift` held around them.
  bool press(const std::string& key, bool shift = false) {
    Json actions = Json::array();
    if (shift) actions.push_back({{"type", "keyDown"}, {"value", "\uE008"}});
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    // WebDriver keeps pressed keys from one request to the next, so a Shift not released here
    // would still be held at the next press.
    if (shift) actions.push_back({{"type", "keyUp"}, {"value", "\uE008"}});
    // The additional braces matter: a list of name and value pairs becomes an object, and the pair
    // around it makes the array of input sources, here a single keyboard.
    const Json body = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}};
    const Json answer = request("POST", web_.url() + "/actions", &body);
    return answer.is_object() && answer["value"].is_null();
  }
  Json focused() { return execute("return document.activeElement?.className ?? null;"); }
  // The selector is pasted between single quotes in the script, so it must not contain one;
  // wait_present has the same limit. The result has the form of kRing: width, style, colour.
  Json ring(const std::string& css) {
    return execute("const s = getComputedStyle(document.querySelector('" + css +
                   "')); return `${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`;");
  }
  bool wait_present(const std::string& css, bool present, std::chrono::seconds timeout) {
    return wait_for([&] { return execute("return !!document.querySelector('" + css + "');"); },
                    [&](const Json& v) { return v == Json(present); }, timeout) == Json(present);
  }
  testing::PrivateDisplay display_;

  // The pause comes before the capture so that a change just made on the page can finish. A failed
  // assertion here ends only this helper, and the test goes on without the picture.
  void screenshot(const std::string& name) {
    std::this_thread::sleep_for(300ms);
    const Json shot = web_.screenshot();
    ASSERT_TRUE(shot.is_string()) << name;
    auto png = common::decode_base64(shot.get<std::string>());
    ASSERT_TRUE(png) << name;
    const std::filesystem::path folder = std::filesystem::path(KRVN_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ("window-" + name + "-" + language().substr(0, 2) + ".png"), std::ios::binary) << *png;
  }
};

// Browsers report computed colours as rgb(...), so the value must be written this way whatever
// notation the style sheet uses.
constexpr const char* kRing = "1px solid rgb(227, 140, 2)";

// One long run through sign-in, the news dialog, the required update and the settings, where each
// part needs the state the one before left behind. The keys are WebDriver code points: E004 is
// Tab, E007 Enter, E00C Escape, E00F PageDown and E015 the down arrow.
TEST_P(PageKeyboard, DialogsAndCheckBoxesAnswerTheKeyboard) {
  ASSERT_TRUE(wait_present("[data-testid=login-form]", true, 60s));
  ASSERT_TRUE(type_into("[data-testid=login-form] input[autocomplete=username]", "commander@korvane.pro"));
  ASSERT_TRUE(type_into("[data-testid=login-form] input[autocomplete=current-password]", "tanks2026go"));
  ASSERT_TRUE(click("[data-testid=login-form] button[type=submit]"));
  ASSERT_TRUE(wait_present("[data-testid=news-hero] button", true, 30s));

  // The news dialog, opened from Read more by Enter.
  ASSERT_EQ(execute("document.querySelector('[data-testid=news-hero] button').focus(); return true;"), Json(true));
  ASSERT_TRUE(press("\uE007"));
  ASSERT_TRUE(wait_present("[data-testid=news-dialog]", true, 10s));
  std::vector<Json> stops;
  // The dialog has three stops, so the fourth Tab must arrive at the first again and not at the
  // page behind.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(press("\uE004"));
    stops.push_back(focused());
  }
  EXPECT_EQ(Json(stops), Json::array({"dialog-close", "news-dialog-text selectable",
                                      "btn-light is-small flex center gap4", "dialog-close"}));
  // From the close button the first step back wraps round to the last button, the second reaches
  // the text, so the loop is tested in this direction too.
  ASSERT_TRUE(press("\uE004", true));
  ASSERT_TRUE(press("\uE004", true));
  EXPECT_EQ(focused(), Json("news-dialog-text selectable"));
  EXPECT_EQ(ring(".news-dialog-text"), Json(kRing));
  screenshot("news-text-focused");
  ASSERT_TRUE(press("\uE00C"));
  EXPECT_TRUE(wait_present("[data-testid=news-dialog]", false, 10s));
  EXPECT_EQ(execute("return document.activeElement === document.querySelector('[data-testid=news-hero] button');"),
            Json(true));

  // Release notes too long for their box, in the dialog that cannot be closed: the backend's
  // event as the page's listeners receive it.
  std::string notes;
  // Forty lines make the notes overflow their box; without that there would be nothing to scroll.
  for (int i = 1; i <= 40; ++i) notes += "Change " + std::to_string(i) + ": faster downloads.\n";
  const Json facts = {{"current", "0.1.25"}, {"available", true}, {"version", "0.2.0"}, {"notes", notes},
                      {"pub_date", nullptr}, {"size", 9437184}, {"mandatory", true},
                      {"min_version", "0.2.0"}, {"must_update", true}};
  // The dumped JSON is itself a valid script expression, with the line breaks in the notes
  // escaped, so it can be inserted as it is.
  ASSERT_EQ(execute("window.__KRVN_IPC__.event('launcher-update://info', " + facts.dump() + "); return true;"),
            Json(true));
  ASSERT_TRUE(wait_present("[data-testid=required-update]", true, 10s));
  ASSERT_TRUE(press("\uE004"));
  EXPECT_EQ(focused(), Json("required-notes selectable"));
  EXPECT_EQ(ring(".required-notes"), Json(kRing));
  ASSERT_TRUE(press("\uE00F"));
  ASSERT_TRUE(press("\uE015"));
  // Scrolling may be animated and the position fractional, hence the polling and the comparison as
  // a double.
  const Json top = wait_for([&] { return execute("return document.querySelector('.required-notes').scrollTop;"); },
                            [](const Json& v) { return v.is_number() && v.get<double>() > 20; }, 5s);
  EXPECT_TRUE(top.is_number() && top.get<double>() > 20) << top.dump();
  screenshot("notes-scrolled");
  ASSERT_TRUE(press("\uE00C"));
  // wait_present returns as soon as it finds the dialog, so without the pause it could succeed
  // before a wrongly accepted Escape had closed it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wait_present("[data-testid=required-update]", true, 1s));
  // Only must_update and available change. The dialog has to go although mandatory is still true.
  Json gone = facts;
  gone["must_update"] = false;
  gone["available"] = false;
  ASSERT_EQ(execute("window.__KRVN_IPC__.event('launcher-update://info', " + gone.dump() + "); return true;"),
            Json(true));
  ASSERT_TRUE(wait_present("[data-testid=required-update]", false, 10s));

  // A check box of the settings, reached by Tab.
  ASSERT_TRUE(click(".sysbtn-opt"));
  ASSERT_TRUE(wait_present("[data-testid=settings] .toggle-row", true, 10s));
  // Takes the last but one box, so that there are check boxes of the same list around it.
  ASSERT_EQ(execute("const rows = document.querySelectorAll('[data-testid=settings] .toggle-row input');"
                    "rows[rows.length - 2].focus(); return true;"),
            Json(true));
  // One step back and one forward again, so that the focus arrives by keyboard. A browser may
  // leave out the ring when a script sets the focus after a mouse click.
  ASSERT_TRUE(press("\uE004", true));
  ASSERT_TRUE(press("\uE004"));
  EXPECT_EQ(execute("const el = document.activeElement; return el.type === 'checkbox';"), Json(true));
  // The ring is drawn on the .wg-check element next to the input, not on the focused input itself,
  // so ring cannot be used with a plain selector here.
  EXPECT_EQ(execute("const s = getComputedStyle(document.activeElement.parentElement.querySelector('.wg-check'));"
                    "return `${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`;"),
            Json(kRing));
  screenshot("check-box-focused");
}

// The whole keyboard run is repeated for each language, with ru or en as the test's suffix, the
// same two letters that end the screenshot names.
INSTANTIATE_TEST_SUITE_P(Languages, PageKeyboard, ::testing::Values("ru_RU", "en_GB"),
                         [](const auto& info) { return std::string(info.param).substr(0, 2); });

}  // namespace
}  // namespace krvn
