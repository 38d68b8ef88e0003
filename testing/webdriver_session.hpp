// A WebKitWebDriver session on the real launcher, for tests that drive the window: the driver on
// a free loopback port, one session of the given launcher binary, and scripts run in its page.
#pragma once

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
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/leftover_processes.hpp"

extern char** environ;

namespace krvn::testing::webdriver {

using Json = nlohmann::json;

// Asks `probe` until `done` holds for its answer or `timeout` has passed; the last answer.
inline Json wait_for(const std::function<Json()>& probe,
                     const std::function<bool(const Json&)>& done, std::chrono::seconds timeout) {
  using namespace std::chrono_literals;
  Json value;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    value = probe();
    if (done(value)) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return value;
}

inline int free_loopback_port() {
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

inline size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One WebDriver request; a transport failure gives a discarded value.
inline Json request(const std::string& method, const std::string& url, const Json* body = nullptr) {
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

class Session {
 public:
  // Starts the driver and a session of `launcher`; a failure fails the calling test.
  void start(const std::string& launcher) {
    using namespace std::chrono_literals;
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
                            {{"binary", launcher}, {"args", Json::array()}}}}}}}};
    const Json created = request("POST", base_ + "/session", &caps);
    ASSERT_TRUE(created.is_object()) << "no answer to the new session";
    ASSERT_TRUE(created["value"].contains("sessionId")) << created.dump();
    url_ = base_ + "/session/" + created["value"]["sessionId"].get<std::string>();
  }

  // Ends the session and the driver, and every process left with `home` as its HOME.
  void stop(const std::filesystem::path& home) {
    if (!url_.empty()) request("DELETE", url_);
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      waitpid(driver_, nullptr, 0);
    }
    // The driver does not always end the launcher it started; one left running would keep the
    // test's output open.
    end_processes_with_env("HOME=" + home.string());
  }

  // The session's URL, for requests of a test's own.
  const std::string& url() const { return url_; }

  // window.__KRVN__.invoke(command, args) in the page: {"ok": shown} or {"err": failure}, where
  // `shown` is a script expression of the value v.
  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") const {
    const Json body = {{"script",
                        "const [command, args, done] = arguments;"
                        "const wait = () => window.__KRVN__ ? Promise.resolve()"
                        "  : new Promise((r) => setTimeout(r, 50)).then(wait);"
                        "wait().then(() => window.__KRVN__.invoke(command, args))"
                        "  .then((v) => done({ok: v === undefined ? null : (" +
                            shown + ")}), (e) => done({err: e}));"},
                       {"args", Json::array({command, args})}};
    const Json answer = request("POST", url_ + "/execute/async", &body);
    if (!answer.is_object()) return Json("no answer");
    return answer["value"];
  }

  // A synchronous script in the page; a transport failure gives a discarded value.
  Json execute(const std::string& script) const {
    const Json body = {{"script", script}, {"args", Json::array()}};
    const Json answer = request("POST", url_ + "/execute/sync", &body);
    if (!answer.is_object()) return Json(Json::value_t::discarded);
    return answer["value"];
  }

  // The window as a PNG, base64 as the driver gives it; a discarded value when it gives none.
  // Every picture a test takes goes through here: a bare screenshot request can wait forever.
  Json screenshot() const {
    // The driver's picture waits for the page's next drawing, and a still page painted without
    // compositing draws nothing new: one pixel of the frame's dark border, flickering between 1 %
    // and 2 % darker every frame, keeps it drawing until the picture is taken.
    execute("window.__krvnShot = true; const d = document.createElement('div');"
            "d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;"
            "pointer-events:none;background:#000';"
            "document.body.appendChild(d); let n = 0;"
            "const tick = () => { if (!window.__krvnShot) return d.remove();"
            "  d.style.opacity = n++ % 2 ? '0.01' : '0.02'; requestAnimationFrame(tick); };"
            "tick(); return true;");
    const Json shot = request("GET", url_ + "/screenshot");
    execute("window.__krvnShot = false; return true;");
    if (!shot.is_object() || !shot["value"].is_string()) return Json(Json::value_t::discarded);
    return shot["value"];
  }

 private:
  pid_t driver_ = 0;
  std::string base_;
  std::string url_;
};

}  // namespace krvn::testing::webdriver
