// With KRVN_AUTOMATION=1 WebKitWebDriver drives a shell program's own window and page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_home.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so the driver starts
// with this process's environment.
extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning so that the driver can bind the same port.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Joins the pieces of a chunked HTTP body: a size line in hex, that many bytes, a line break,
// until a size of 0. For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, "hello" is appended,
// 1 + 2 + 5 + 2 = 10 bytes are dropped, and the remaining "0" line ends the loop.
std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(line_end + 2, size));
    // The limit matters when the answer was cut short: remove_prefix must not go past the end of
    // the view.
    body.remove_prefix(std::min(body.size(), line_end + 2 + size + 2));
  }
  return out;
}

// One HTTP/1.1 exchange with the driver on 127.0.0.1; the body as JSON, nullopt when no answer.
std::optional<Json> request(int port, const std::string& method, const std::string& path,
                            const Json& body = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A null body is sent as no bytes with a Content-Length of 0, not as the text "null".
  const std::string payload = body.is_null() ? std::string() : body.dump();
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     "Content-Type: application/json\r\nConnection: close\r\n" +
                     "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the other side closes, which the "Connection: close" header asks for; without it
  // the loop could wait on a connection kept open.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
  ::close(fd);
  const size_t split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  std::string head = answer.substr(0, split);
  std::string content = answer.substr(split + 4);
  if (head.find("chunked") != std::string::npos) content = dechunk(content);
  // With exceptions off, text that is not JSON gives a discarded value, which becomes nullopt
  // below.
  Json parsed = Json::parse(content, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Runs the driver as a child process for the object's lifetime. The destructor asks it to end and
// then waits, so that no zombie process is left behind.
class Driver {
 public:
  explicit Driver(int port) {
    std::string port_arg = "--port=" + std::to_string(port);
    std::string host_arg = "--host=127.0.0.1";
    char* argv[] = {const_cast<char*>(kDriver), port_arg.data(), host_arg.data(), nullptr};
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so it is
    // reset for started() and the destructor.
    if (posix_spawn(&pid_, kDriver, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// WebDriver passes an async script its completion callback as the last argument. Both outcomes go
// through it, under "value" or "error", so that a rejected call comes back as data the test can
// compare.
std::string script_calling(const std::string& invoke) {
  return "const done = arguments[arguments.length - 1];" + invoke +
         ".then((value) => done({ value }), (error) => done({ error }));";
}

TEST(Automation, WebDriverDrivesTheWindowOfAShellProgram) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no DISPLAY";
  if (!std::filesystem::exists(kDriver)) GTEST_SKIP() << "no WebKitWebDriver";
  krvn::testing::TempHome home;
  // Set before the driver is spawned, since a child gets the environment as it is at that moment.
  home.set_env("KRVN_AUTOMATION", "1");

  const int port = free_loopback_port();
  Driver driver(port);
  ASSERT_TRUE(driver.started());
  bool ready = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !ready && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    auto status = request(port, "GET", "/status");
    // Until the driver listens, request() gives nullopt; that counts as not ready and the loop
    // tries again.
    ready = status && (*status)["value"].value("ready", false);
  }
  ASSERT_TRUE(ready) << "the driver did not come up";

  Json capabilities;
  capabilities["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"] = {
      {"binary", KRVN_PAGE_PEER}, {"args", Json::array()}};
  auto session = request(port, "POST", "/session", capabilities);
  ASSERT_TRUE(session);
  const std::string id = (*session)["value"].value("sessionId", "");
  ASSERT_FALSE(id.empty()) << session->dump();
  EXPECT_EQ((*session)["value"]["capabilities"]["browserName"], "Shell Page Peer");

  const std::string base = "/session/" + id;
  EXPECT_EQ((*request(port, "GET", base + "/url"))["value"], "krvn://app/index.html");
  auto echo =
      request(port, "POST", base + "/execute/async",
              {{"script", script_calling("window.__KRVN__.invoke('echo', { a: [1, 'b'] })")},
               {"args", Json::array()}});
  ASSERT_TRUE(echo);
  // The outer "value" belongs to WebDriver's answer, the inner one to the script's wrapper.
  EXPECT_EQ((*echo)["value"], (Json{{"value", {{"a", {1, "b"}}}}})) << echo->dump();
  auto unknown = request(
      port, "POST", base + "/execute/async",
      {{"script", script_calling("window.__KRVN__.invoke('Login')")}, {"args", Json::array()}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["value"], (Json{{"error", "Command Login not found"}}));
  // Ends the session while the driver is still running; its destructor comes later.
  request(port, "DELETE", base);
}

}  // namespace
