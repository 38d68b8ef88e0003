// The session store against a real gnome-keyring. Each step that must happen in a launcher
// run of its own starts this binary again as a child (KRVN_KEYRING_CHILD names its job; it
// answers on standard output and exits before the test runner starts).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "platform/credentials.hpp"
#include "session/store.hpp"
#include "testing/package_fixture.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace krvn::session {
namespace {

namespace fs = std::filesystem;
using api::TokenPair;

// Characters that JSON must escape, and some that it must not.
const TokenPair kPair{"eyJhbGciOi.\"quoted\"\\back/slash", "r\u00e9fresh\t-1"};
const std::string kSecret = R"({"access":"eyJhbGciOi.\"quoted\"\\back/slash","refresh":"r)"
                            "\u00e9"
                            R"(fresh\t-1"})";
constexpr const char* kKeyringPassword = "krvn-test";

template <class T>
T run(runtime::Task<T> task) {
  return asio::co_spawn(runtime::strand(), std::move(task), asio::use_future).get();
}

std::string describe(const Result<void>& result) {
  if (result) return "ok";
  return "error " + std::string(result.error().kind_name()) + ": " + result.error().display();
}

std::string describe(const Result<std::optional<TokenPair>>& result) {
  if (!result)
    return "error " + std::string(result.error().kind_name()) + ": " + result.error().display();
  if (!*result) return "none";
  return "pair " + (*result)->access + " " + (*result)->refresh;
}

// --- child side -------------------------------------------------------------------------------

// A keyring daemon of this child's own private bus, unlocked with the test password.
pid_t start_keyring_daemon() {
  int in[2];
  if (::pipe(in) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                   "--components=secrets"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc == 0) {
    const std::string_view password = kKeyringPassword;
    (void)!::write(in[1], password.data(), password.size());
  }
  ::close(in[1]);
  return rc == 0 ? pid : -1;
}

int killed_daemon_child() {
  auto credentials = platform::secret_service_credentials();
  const pid_t daemon = start_keyring_daemon();
  if (daemon < 0) {
    std::cout << "cannot start gnome-keyring-daemon\n";
    return 1;
  }
  // Ready once the daemon answers on the bus (this bus starts no services on demand).
  std::expected<std::optional<std::string>, std::string> probe;
  for (int i = 0; i < 100; ++i) {
    probe = credentials->read("readiness-probe");
    if (probe) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!probe) {
    std::cout << "keyring not ready: " << probe.error() << "\n";
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    return 1;
  }

  SessionStore store(std::make_shared<TokenMemory>(), credentials);
  std::cout << "save " << describe(run(store.save_tokens(kPair))) << "\n";
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);

  SessionStore restarted(std::make_shared<TokenMemory>(), credentials);
  std::cout << "load " << describe(run(restarted.load_tokens())) << "\n";
  std::cout << "save " << describe(run(store.save_tokens(TokenPair{"a2", "r2"}))) << "\n";
  std::cout << "clear " << describe(run(store.clear_session())) << "\n";
  std::cout << "memory " << (store.cached_tokens() ? "kept" : "empty") << "\n";
  std::cout << "reload " << describe(run(store.load_tokens())) << "\n";
  return 0;
}

int child_main(std::string_view job) {
  if (job == "killed") return killed_daemon_child();
  SessionStore store(std::make_shared<TokenMemory>(), platform::secret_service_credentials());
  if (job == "save") {
    auto saved = run(store.save_tokens(kPair));
    if (saved) store.save_user_json(R"({"id":7,"nickname":"tom"})");
    std::cout << describe(saved) << "\n";
  } else if (job == "load") {
    std::cout << describe(run(store.load_tokens())) << "\n";
  } else if (job == "clear") {
    std::cout << describe(run(store.clear_session())) << "\n";
  } else {
    std::cout << "unknown job\n";
    return 2;
  }
  return 0;
}

// Leaves through _exit: the child has nothing to tear down and must not run the tests.
[[maybe_unused]] const bool kIsChild = [] {
  const char* job = std::getenv("KRVN_KEYRING_CHILD");
  if (job == nullptr) return false;
  const int code = child_main(job);
  std::cout.flush();
  ::_exit(code);
}();

// --- parent side ------------------------------------------------------------------------------

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string lines(const testing::ToolResult& result) {
  return result.out + "(exit " + std::to_string(result.exit_code) + ")";
}

class SharedKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs the D-Bus session with an unlocked gnome-keyring of scripts/test";
  }

  // A sanitizer's report in the child (a race, a leak) shows only in the child's exit status.
  testing::ToolResult child(const std::string& job) {
    auto result = testing::run_tool({self_path()}, {},
                                    {{"KRVN_KEYRING_CHILD", job}, {"KRVN_PROFILE", profile}});
    EXPECT_EQ(result.exit_code, 0) << "child " << job << ": " << lines(result);
    return result;
  }
  testing::ToolResult lookup() {
    return testing::run_tool(
        {"secret-tool", "lookup", "service", "KorvaneLauncher", "user", "session-" + profile});
  }

  krvn::testing::TempHome home;
  // Runs of the suite share the keyring; a profile of this test's own keeps their entries apart.
  const std::string profile = "kt" + std::to_string(::getpid());
};

TEST_F(SharedKeyringTest, SignInIsKeptAcrossRunsAndSignOutRemovesIt) {
  auto saved = child("save");
  ASSERT_EQ(saved.out, "ok\n") << lines(saved);
  auto secret = lookup();
  EXPECT_EQ(secret.exit_code, 0);
  EXPECT_EQ(secret.out, kSecret);
  auto data = app_data_dir();
  ASSERT_TRUE(data);
  const fs::path profile_file = *data / ("user-" + profile + ".json");
  EXPECT_TRUE(fs::exists(profile_file));

  auto loaded = child("load");
  EXPECT_EQ(loaded.out, "pair " + kPair.access + " " + kPair.refresh + "\n") << lines(loaded);

  auto cleared = child("clear");
  EXPECT_EQ(cleared.out, "ok\n") << lines(cleared);
  auto gone = lookup();
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_EQ(gone.out, "");
  EXPECT_FALSE(fs::exists(profile_file));

  auto after = child("load");
  EXPECT_EQ(after.out, "none\n") << lines(after);
  // Signing out of nothing is no failure.
  EXPECT_EQ(child("clear").out, "ok\n");
}

TEST(PrivateKeyringTest, KilledDaemonGivesKeyringErrors) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  krvn::testing::TempHome home;
  // A bus that starts nothing on demand, so the killed daemon stays dead.
  const fs::path config = home.path() / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  const fs::path runtime_dir = home.path() / "run";
  fs::create_directory(runtime_dir);
  fs::permissions(runtime_dir, fs::perms::owner_all);

  auto result = testing::run_tool(
      {"dbus-run-session", "--config-file=" + config.string(), "--", self_path()}, {},
      {{"KRVN_KEYRING_CHILD", "killed"},
       {"KRVN_PROFILE", std::nullopt},
       // The shared daemon of the other tests must not be the one that answers.
       {"GNOME_KEYRING_CONTROL", std::nullopt},
       {"XDG_RUNTIME_DIR", runtime_dir.string()}});

  EXPECT_EQ(result.exit_code, 0) << lines(result);
  std::vector<std::string> got;
  std::stringstream out(result.out);
  for (std::string line; std::getline(out, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 6u) << lines(result);
  EXPECT_EQ(got[0], "save ok");
  const std::string keyring = "error keyring: credential storage error: ";
  EXPECT_THAT(got[1], ::testing::StartsWith("load " + keyring));
  EXPECT_THAT(got[2], ::testing::StartsWith("save " + keyring));
  EXPECT_THAT(got[3], ::testing::StartsWith("clear " + keyring));
  EXPECT_EQ(got[4], "memory empty");
  EXPECT_EQ(got[5], "reload none");
}

}  // namespace
}  // namespace krvn::session
