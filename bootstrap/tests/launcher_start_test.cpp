/*
 * Checks start_launcher and finish by the traces they leave in a scratch program folder: the run
 * records of the fake launcher and the messages in bootstrap.log. A fixture test lays out the
 * folder, makes the call and then reads the traces back; a single record proves that the launcher
 * ran once, and its fields show how. outcome_line is plain text work and needs no folder.
 */
#include "launcher_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>

#include "bootstrap_fixture.hpp"
#include "testing/temp_home.hpp"

namespace krvn::bootstrap {
namespace {

namespace fs = std::filesystem;
using test::launcher_runs;
using test::log_messages;

class LauncherStart : public ::testing::Test {
 protected:
  // Must stand before app, whose initialiser calls home.path(): members are built in the order
  // they are declared.
  krvn::testing::TempHome home;
  fs::path app = home.path() / "my app";
};

TEST_F(LauncherStart, PassesEveryArgumentOnUnchangedInTheProgramFolder) {
  test::install_fake_launcher(app, KRVN_FAKE_LAUNCHER_OLD);
  // Values that a shell or a joined command line would alter: a blank would split one argument
  // into two, the empty one would vanish, and quotes or a trailing backslash would be eaten.
  const std::vector<std::string> args{"with blank", "", "say \"hi\"", "C:\\some dir\\", "--"};
  start_launcher(app, args);
  const auto runs = launcher_runs(app);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), app);
  EXPECT_TRUE(log_messages(app).empty());
}

// An open download connection (curl does not mark its sockets close-on-exec) must not go
// with the launcher.
TEST_F(LauncherStart, GivesTheLauncherOnlyTheStandardStreams) {
  test::install_fake_launcher(app, KRVN_FAKE_LAUNCHER_OLD);
  const int inherited = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Were a standard stream closed here, the new descriptor could get a number below 3 and slip
  // past the limit in the last loop.
  ASSERT_GE(inherited, 3);
  ASSERT_GE(sock, 3);
  // Both descriptors have to stay open across the start, or there would be nothing to inherit.
  start_launcher(app, {});
  ::close(inherited);
  ::close(sock);
  const auto runs = launcher_runs(app);
  ASSERT_EQ(runs.size(), 1u);
  for (const auto& fd : runs[0]["fds"]) EXPECT_LT(fd.get<int>(), 3) << runs[0].dump();
}

TEST_F(LauncherStart, ReportsAMissingLauncher) {
  fs::create_directories(app / "krvn-launcher");  // a folder is no launcher
  start_launcher(app, {});
  EXPECT_EQ(log_messages(app),
            std::vector<std::string>{"launcher not found: " + (app / "krvn-launcher").string()});
}

TEST_F(LauncherStart, ReportsALauncherTheSystemRefuses) {
  fs::create_directories(app);
  std::ofstream(app / "krvn-launcher") << "not a program";
  // Without an execute bit the system answers EACCES (13); with it, the text is no known program
  // format and gives ENOEXEC (8).
  for (const auto perms : {fs::perms::owner_read, fs::perms::owner_all}) {
    fs::permissions(app / "krvn-launcher", perms);
    // The log is appended to, so the first round's message would make the second round count two.
    fs::remove(app / "bootstrap.log");
    start_launcher(app, {});
    const auto messages = log_messages(app);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("cannot start launcher: ")) << messages[0];
    EXPECT_TRUE(
        messages[0].ends_with(perms == fs::perms::owner_read ? "(os error 13)" : "(os error 8)"))
        << messages[0];
  }
}

TEST_F(LauncherStart, PutsBackTheBackupOfASwapCutShort) {
  fs::create_directories(app);
  // Just the backup exists, the state between moving the old launcher away and moving the new one
  // in.
  fs::copy_file(KRVN_FAKE_LAUNCHER_OLD, app / "krvn-launcher.old");
  start_launcher(app, {"x"});
  const auto runs = launcher_runs(app);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["version"], KRVN_FAKE_LAUNCHER_OLD_VERSION);
  EXPECT_TRUE(fs::is_regular_file(app / "krvn-launcher"));
  EXPECT_FALSE(fs::exists(app / "krvn-launcher.old"));
}

// A run killed after the swap but before its clean-up leaves the backup behind for good.
TEST_F(LauncherStart, RemovesAStaleBackupOnceTheLauncherIsInPlace) {
  test::install_fake_launcher(app, KRVN_FAKE_LAUNCHER_NEW);
  fs::copy_file(KRVN_FAKE_LAUNCHER_OLD, app / "krvn-launcher.old");
  start_launcher(app, {});
  const auto runs = launcher_runs(app);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["version"], KRVN_FAKE_LAUNCHER_NEW_VERSION);
  EXPECT_FALSE(fs::exists(app / "krvn-launcher.old"));
}

TEST(OutcomeLine, NamesTheOutcomeOnOneLine) {
  EXPECT_EQ(outcome_line(true), "update installed");
  EXPECT_EQ(outcome_line(false), "up to date");
  EXPECT_EQ(outcome_line(std::unexpected(std::string("cancelled by user"))),
            "update skipped: cancelled by user");
  // The log holds one message per line, so a reason with a line break in it must be flattened.
  const std::string line = outcome_line(std::unexpected(std::string("check: HTTP 299 a\r\nb")));
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
}

TEST_F(LauncherStart, FinishLogsTheOutcomeThenStarts) {
  test::install_fake_launcher(app, KRVN_FAKE_LAUNCHER_OLD);
  finish(LaunchRequest{app, {"--flag"}}, std::unexpected(std::string("launcher missing")));
  EXPECT_EQ(log_messages(app), std::vector<std::string>{"update skipped: launcher missing"});
  const auto runs = launcher_runs(app);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], nlohmann::json::array({"--flag"}));
}

}  // namespace
}  // namespace krvn::bootstrap
