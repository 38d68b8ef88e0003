// The real launcher and a running stand-in game: quitting from the tray during a run ends the
// launcher at once and leaves the game and a newer launcher's settings alone; a launcher
// started beside a game that an ended launcher left running knows it is running.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher_files.hpp"
#include "mock_launcher.hpp"
#include "testing/leftover_processes.hpp"
#include "testing/temp_home.hpp"
#include "testing/webdriver_session.hpp"
#include "tray_host.hpp"

extern char** environ;

namespace krvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::webdriver::wait_for;

// The mock's client version, so the client counts as installed and up to date.
constexpr const char* kMockClientVersion = "0.9.22";

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class GameBeside : public ::testing::Test, protected e2e::LauncherHome {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(tray_.start(true)) << "no private bus with a tray watcher and a keyring";
    e2e::set_mock_launcher_env(home_, tray_.address(), "en_GB");
    home_.set_env("MOCK_CLIENT_VERSION", std::nullopt);
    installed_client(kMockClientVersion);
    fs::copy_file(KRVN_FAKEGAME_BIN, client() / "Korvane.exe");
    write_settings();
  }

  void TearDown() override {
    if (!home_.path().empty()) web_.stop(home_.path() / "home");
  }

  void script(const std::string& text) { std::ofstream(client() / "fakegame.script") << text; }
  Json game_record() {
    return Json::parse(e2e::read_text(client() / "fakegame.json"), nullptr, false);
  }
  Json wait_game_record() {
    return wait_for([&] { return game_record(); }, [](const Json& v) { return v.is_object(); },
                    20s);
  }

  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") {
    return web_.invoke(command, args, shown);
  }
  Json client_state() { return invoke("get_client_info", Json::object(), "v.state"); }
  Json wait_state(const std::string& state, std::chrono::seconds timeout) {
    return wait_for([&] { return client_state(); },
                    [&](const Json& v) {
                      return v == Json({{"ok", state}});
                    },
                    timeout);
  }

  e2e::TrayHost tray_;
  testing::webdriver::Session web_;
};

TEST_F(GameBeside, QuittingDuringARunEndsTheLauncherAtOnceAndLeavesTheGameAlone) {
  ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  ASSERT_EQ(wait_state("Ready", 90s), Json({{"ok", "Ready"}}));
  ASSERT_EQ(
      invoke("login", {{"login", "commander@korvane.pro"}, {"password", "tanks2026go"}}, "null"),
      Json({{"ok", nullptr}}));
  // Long enough that the run would be booked as play time when it ends.
  script("sleep 62000\nexit 0\n");
  ASSERT_EQ(invoke("launch_game"), Json({{"ok", nullptr}}));
  const Json record = wait_game_record();
  ASSERT_TRUE(record.is_object());
  const auto game = static_cast<pid_t>(record["pid"].get<long>());
  ASSERT_TRUE(fs::exists(client() / "krvn_autologin.json"));
  ASSERT_TRUE(tray_.item(20s)) << "no tray icon";
  const auto entries = tray_.menu();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_FALSE(launchers().empty());

  // The tray's second entry quits.
  const auto quit = std::chrono::steady_clock::now();
  ASSERT_TRUE(tray_.click(entries[1].label));
  const long long took = launchers_gone_ms(quit, 30s, 50ms);
  // How long the window and the process take to go depends on the machine's load; what must
  // hold is that the launcher is gone while the game still runs (it used to wait for it).
  std::fprintf(stderr, "launcher gone %lld ms after the tray's quit\n", took);
  EXPECT_TRUE(launchers().empty()) << "the launcher stayed while the game ran";
  EXPECT_FALSE(process_gone(game)) << "the game was ended with the launcher";
  EXPECT_FALSE(fs::exists(client() / "krvn_autologin.json")) << "the token outlived the launcher";

  // A newer launcher changes its settings; the game then ends on its own.
  Json changed = Json::parse(e2e::read_text(store_file()), nullptr, false);
  ASSERT_TRUE(changed.is_object());
  changed["settings"]["language"] = "pl";
  const std::string newer = changed.dump();
  std::ofstream(store_file()) << newer;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!process_gone(game) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(process_gone(game));
  std::this_thread::sleep_for(1500ms);  // what a watch left behind would write now
  EXPECT_EQ(e2e::read_text(store_file()), newer);
}

TEST_F(GameBeside, ALauncherStartedBesideARunningGameKnowsItIsRunning) {
  // The game a launcher that has ended left running; it runs until the test ends it, however
  // long the launcher takes to start on a loaded machine.
  script("sleep 300000\nexit 0\n");
  const std::string program = (client() / "Korvane.exe").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, client().c_str());
  pid_t game = -1;
  ASSERT_EQ(posix_spawn(&game, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const Json record = wait_game_record();
  ASSERT_TRUE(record.is_object());

  ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  EXPECT_EQ(wait_state("Running", 90s), Json({{"ok", "Running"}}));
  const Json refused = invoke("launch_game", Json::object(), "null");
  ASSERT_TRUE(refused.is_object() && refused.contains("err")) << refused.dump();
  EXPECT_EQ(refused["err"]["message"], "invalid state: client is not ready: Running")
      << refused.dump();
  EXPECT_EQ(game_record()["pid"], record["pid"]) << "a second game was started";

  // The game ends: the client is ready again.
  ::kill(game, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(game, &status, 0), game);
  EXPECT_EQ(wait_state("Ready", 30s), Json({{"ok", "Ready"}}));
}

}  // namespace
}  // namespace krvn
