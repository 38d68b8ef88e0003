// The real launcher quit while a launch waits for its game token, the answer released once the
// exit has begun: the launcher is gone within seconds, no game is started, no token or voice
// bridge file is left, and the files a newer launcher reads are as they were when the quit came.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher_files.hpp"
#include "mock_launcher.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/webdriver_session.hpp"
#include "tray_host.hpp"

namespace krvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::webdriver::wait_for;

// The mock content base's client version, so the client counts as installed and up to date.
constexpr const char* kUpToDateVersion = "0.9.22";
constexpr const char* kTokenPath = "/api/me/game-token";

enum class Quit { TrayExit, Sigterm };

class QuitDuringLaunch : public ::testing::TestWithParam<Quit>, protected e2e::LauncherHome {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(tray_.start(true)) << "no private bus with a tray watcher and a keyring";
    e2e::set_mock_launcher_env(home_, tray_.address(), "en_GB");
    // The web API is this test's server, so the token's answer can be held; the client's
    // files still come from the built-in content base.
    home_.set_env("MOCK_API", std::nullopt);
    home_.set_env("MOCK_CDN", "1");
    home_.set_env("MOCK_CLIENT_VERSION", std::nullopt);
    home_.set_env("KRVN_API_BASE", server_.base_url() + "/api");
    server_.answer("POST", "/api/auth/login", 200, R"({"access":"acc-1","refresh":"ref-1"})");
    server_.answer("GET", "/api/me", 200,
                   R"({"id":7,"nickname":"Tanker","login":"tanker@example.org"})");
    server_.answer("POST", kTokenPath, 200,
                   R"({"login":"tanker","token":"gt-1","expires_at":1700000000,)"
                   R"("login_address":"127.0.0.1:20014"})");
    installed_client(kUpToDateVersion);
    fs::copy_file(KRVN_FAKEGAME_BIN, client() / "Korvane.exe");
    std::ofstream(client() / "fakegame.script") << "sleep 60000\nexit 0\n";
    write_settings();
  }

  void TearDown() override {
    if (!home_.path().empty()) web_.stop(home_.path() / "home");
  }

  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") {
    return web_.invoke(command, args, shown);
  }
  // The files a newer launcher would read, by path.
  std::map<std::string, std::string> kept_files() {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename();
      if (name == "settings.json" || name == "user.json" || name == "installed.json") {
        files[it->path().string()] = e2e::read_text(it->path());
      }
    }
    return files;
  }
  // Voice bridge and token files anywhere in the test's home.
  std::vector<std::string> left_files() {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename();
      if (name == "krvn_voice.json" || name == "krvn_autologin.json") found.push_back(it->path().string());
    }
    return found;
  }

  testing::TestServer server_;
  e2e::TrayHost tray_;
  testing::webdriver::Session web_;
};

TEST_P(QuitDuringLaunch, ATokenAnswerReleasedDuringTheExitStartsNothingAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  ASSERT_EQ(wait_for([&] { return invoke("get_client_info", Json::object(), "v.state"); },
                     [](const Json& v) { return v == Json({{"ok", "Ready"}}); }, 90s),
            Json({{"ok", "Ready"}}));
  ASSERT_EQ(invoke("login", {{"login", "tanker@example.org"}, {"password", "tanks2026go"}}, "null"),
            Json({{"ok", nullptr}}));
  ASSERT_TRUE(tray_.item(20s)) << "no tray icon";
  const auto entries = tray_.menu();
  ASSERT_EQ(entries.size(), 2u);
  const auto pids = launchers();
  ASSERT_FALSE(pids.empty());

  server_.hold(kTokenPath);
  // Not awaited: the page's call stays open while its token request is held.
  ASSERT_EQ(web_.execute("window.__KRVN__.invoke('launch_game'); return true;"), Json(true));
  ASSERT_TRUE(server_.wait_held(kTokenPath, 1, 20s)) << "the launch asked for no token";
  const auto kept = kept_files();

  const auto quit = std::chrono::steady_clock::now();
  if (GetParam() == Quit::TrayExit) {
    ASSERT_TRUE(tray_.click(entries[1].label));
  } else {
    ASSERT_EQ(::kill(pids.front(), SIGTERM), 0);
  }
  // Released once the exit has begun: the exit handler's first line is in the log.
  const std::string log = e2e::wait_for_log(e2e::log_folder(home_.path()), "launcher.log",
                                            "voice: shutting down", 20s);
  ASSERT_NE(log.find("voice: shutting down"), std::string::npos) << "the exit did not begin";
  server_.release(kTokenPath);
  const long long took = launchers_gone_ms(quit, 30s, 50ms);
  std::fprintf(stderr, "launcher gone %lld ms after the quit\n", took);
  EXPECT_TRUE(launchers().empty()) << "the launcher stayed after the quit";
  std::this_thread::sleep_for(300ms);  // what a game started at the last moment would record
  const bool started = fs::exists(client() / "fakegame.json");
  EXPECT_FALSE(started) << "a game was started after the player quit";
  if (started) {
    const Json record = Json::parse(e2e::read_text(client() / "fakegame.json"), nullptr, false);
    if (record.is_object()) ::kill(static_cast<pid_t>(record["pid"].get<long>()), SIGKILL);
  }
  EXPECT_EQ(left_files(), std::vector<std::string>{});
  EXPECT_EQ(kept_files(), kept) << "a file was written after the exit began";
}

INSTANTIATE_TEST_SUITE_P(Quits, QuitDuringLaunch, ::testing::Values(Quit::TrayExit, Quit::Sigterm),
                         [](const auto& info) {
                           return info.param == Quit::TrayExit ? "TrayExit" : "Sigterm";
                         });

}  // namespace
}  // namespace krvn
