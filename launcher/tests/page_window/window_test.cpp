// The real launcher window through WebKitWebDriver: the styled sign-in screen in the detected
// language, shown only once the start-up data is in, and the page's content policy at work.
// Screenshots go to <build>/screenshots/page for a person to look at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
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
#include "testing/leftover_processes.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace krvn {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One WebDriver request; a transport failure gives a discarded value.
Json request(const std::string& method, const std::string& url, const Json* body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string answer;
  std::string text = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Json(Json::value_t::discarded);
  return Json::parse(answer, nullptr, false);
}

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
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    base_ = "http://127.0.0.1:" + std::to_string(port);

    const std::string port_arg = "--port=" + std::to_string(port);
    const std::string host_arg = "--host=127.0.0.1";
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()),
                    const_cast<char*>(host_arg.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&driver_, "WebKitWebDriver", nullptr, nullptr, argv, environ), 0);
    Json status;
    for (int i = 0; i < 200 && !status.is_object(); ++i) {
      std::this_thread::sleep_for(50ms);
      status = request("GET", base_ + "/status");
    }
    ASSERT_TRUE(status.is_object()) << "WebKitWebDriver did not answer";

    const Json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions",
                            {{"binary", KRVN_LAUNCHER_BIN}, {"args", Json::array()}}}}}}}};
    const Json created = request("POST", base_ + "/session", &caps);
    ASSERT_TRUE(created.is_object()) << "no answer to the new session";
    ASSERT_TRUE(created["value"].contains("sessionId")) << created.dump();
    session_ = base_ + "/session/" + created["value"]["sessionId"].get<std::string>();
  }

  void TearDown() override {
    if (!session_.empty()) request("DELETE", session_);
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      waitpid(driver_, nullptr, 0);
    }
    // The driver does not always end the launcher it started; one left running would keep the
    // test's output open.
    testing::end_processes_with_env("HOME=" + (home_.path() / "home").string());
  }

  // window.__KRVN__.invoke(command, args) in the page: {"ok": shown} or {"err": failure}, where
  // `shown` is a script expression of the value v.
  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") {
    const Json body = {{"script",
                        "const [command, args, done] = arguments;"
                        "const wait = () => window.__KRVN__ ? Promise.resolve()"
                        "  : new Promise((r) => setTimeout(r, 50)).then(wait);"
                        "wait().then(() => window.__KRVN__.invoke(command, args))"
                        "  .then((v) => done({ok: v === undefined ? null : (" +
                            shown + ")}), (e) => done({err: e}));"},
                       {"args", Json::array({command, args})}};
    const Json answer = request("POST", session_ + "/execute/async", &body);
    if (!answer.is_object()) return Json("no answer");
    return answer["value"];
  }

  // A synchronous script in the page; a transport failure gives a discarded value.
  Json execute(const std::string& script) {
    const Json body = {{"script", script}, {"args", Json::array()}};
    const Json answer = request("POST", session_ + "/execute/sync", &body);
    if (!answer.is_object()) return Json(Json::value_t::discarded);
    return answer["value"];
  }

  testing::TempHome home_;
  pid_t driver_ = 0;
  std::string base_;
  std::string session_;
};

Json wait_for(const std::function<Json()>& probe, const std::function<bool(const Json&)>& done,
              std::chrono::seconds timeout) {
  Json value;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    value = probe();
    if (done(value)) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return value;
}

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
        const Json answer = request("POST", session_ + "/execute/async", &body);
        return answer.is_object() ? answer["value"] : Json();
      },
      [](const Json& v) { return v == Json::array({"loaded"}); }, 10s);
  EXPECT_EQ(font, Json::array({"loaded"}));

  const Json shot = request("GET", session_ + "/screenshot");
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
  const Json answer = request("POST", session_ + "/execute/async", &body);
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
