// Real launcher processes side by side: one instance per profile, a second start of the same
// profile hands over and ends. Needs an X display (scripts/test starts Xvfb).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher_files.hpp"
#include "mock_launcher.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace krvn {
namespace {

using namespace std::chrono_literals;

// How long a start may take under the sanitizers on a loaded machine; never reached when the
// launcher behaves.
constexpr auto kStartBound = 90s;  // a bound for a loaded machine, never waited out when all is well

// One krvn-launcher process with this process's environment and KRVN_PROFILE as given; ended
// (SIGTERM, then SIGKILL) and reaped on destruction.
class LauncherProcess {
 public:
  explicit LauncherProcess(std::optional<std::string> profile) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KRVN_PROFILE=", 13) != 0) env.emplace_back(*e);
    }
    if (profile) env.push_back("KRVN_PROFILE=" + *profile);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KRVN_LAUNCHER_BIN), nullptr};
    if (posix_spawn(&pid_, KRVN_LAUNCHER_BIN, nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~LauncherProcess() { stop(); }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool alive() { return started() && !status_ && !poll(); }

  // The exit code once the process ended within `timeout` (128 + n for a signal n).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (started() && !status_ && !poll() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  void stop() {
    if (!started() || status_) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(5s)) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  }

 private:
  // Reaps the process if it has ended.
  bool poll() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    return true;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

class LauncherInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    e2e::set_mock_env(home_);
    home_.set_env("KRVN_AUTOMATION", std::nullopt);
    home_.set_env("KRVN_LOG", std::nullopt);
  }

  // Waits until `launcher` has logged its start: by then it holds its instance key, so a later
  // start meets it. The log name carries the profile, its line names it.
  void wait_started(LauncherProcess& launcher, const std::optional<std::string>& profile) {
    ASSERT_TRUE(launcher.started());
    const std::string prefix = profile ? "launcher-" + *profile + ".log" : "launcher.log";
    const std::string field = profile ? "profile=Some(\"" + *profile + "\")" : "profile=None";
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    std::string log;
    do {
      log = e2e::wait_for_log(e2e::log_folder(home_.path()), prefix, "launcher starting", 200ms);
    } while (log.find("launcher starting") == std::string::npos && launcher.alive() &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_NE(log.find("launcher starting"), std::string::npos)
        << "no start logged; alive: " << launcher.alive();
    EXPECT_NE(log.find(field), std::string::npos) << log;
    ASSERT_TRUE(launcher.alive());
  }

  testing::TempHome home_;
};

TEST_F(LauncherInstances, ASecondStartWithoutAProfileHandsOverAndEndsWithZero) {
  LauncherProcess first(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(wait_started(first, std::nullopt));

  LauncherProcess second(std::nullopt);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_exit(kStartBound), 0);
  EXPECT_TRUE(first.alive());
  std::this_thread::sleep_for(500ms);  // the hand-over is served by the first: it must survive it
  EXPECT_TRUE(first.alive());
}

TEST_F(LauncherInstances, DifferentProfilesRunSideBySide) {
  LauncherProcess a(std::string("a"));
  ASSERT_NO_FATAL_FAILURE(wait_started(a, std::string("a")));
  LauncherProcess b(std::string("b"));
  ASSERT_NO_FATAL_FAILURE(wait_started(b, std::string("b")));

  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a.alive());
  EXPECT_TRUE(b.alive());

  // Within a profile the rule still holds: a second "a" hands over to the first.
  LauncherProcess again(std::string("a"));
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.wait_exit(kStartBound), 0);
  EXPECT_TRUE(a.alive());
  EXPECT_TRUE(b.alive());
}

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The tray icon folders of `pid` in `base`.
std::vector<std::filesystem::path> tray_folders_of(const std::filesystem::path& base, pid_t pid) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    if (entry.path().filename().string().starts_with("krvn-tray-" + std::to_string(pid) + "-")) {
      out.push_back(entry.path());
    }
  }
  return out;
}

// A stop by the system or the user's terminal takes the tray quit's road: the exit handling runs
// and logs, the tray's folder goes. A start clears folders that killed launchers left behind.
TEST_F(LauncherInstances, SigtermRunsTheExitHandlingAndAStartClearsStaleTrayFolders) {
  const std::filesystem::path run = home_.path() / "run";
  std::filesystem::create_directories(run);
  const auto stale = run / ("krvn-tray-" + std::to_string(dead_pid()) + "-Stale1");
  const auto live = run / ("krvn-tray-" + std::to_string(::getpid()) + "-Live12");
  std::filesystem::create_directories(stale);
  std::filesystem::create_directories(live);

  LauncherProcess launcher(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(wait_started(launcher, std::nullopt));
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (tray_folders_of(run, launcher.pid()).empty() && launcher.alive() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(tray_folders_of(run, launcher.pid()).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live)) << "a live process's folder stays";

  ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
  EXPECT_EQ(launcher.wait_exit(kStartBound), 0);
  const std::string log =
      e2e::wait_for_log(e2e::log_folder(home_.path()), "launcher.log", "voice: shutting down", 5s);
  EXPECT_NE(log.find("voice: shutting down"), std::string::npos) << log;
  EXPECT_TRUE(tray_folders_of(run, launcher.pid()).empty());
  EXPECT_TRUE(std::filesystem::exists(live));
}

}  // namespace
}  // namespace krvn
