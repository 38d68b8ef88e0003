#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/processes.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace krvn::platform {
namespace {

// A copy of the sleeper under `name`, started with a pipe as stdin; closing it ends the run.
class Running {
 public:
  Running(const std::filesystem::path& exe, bool argv0_path = true) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string arg0 = argv0_path ? exe.string() : std::string("renamed");
    char* argv[] = {arg0.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_ = fds[1];
    // The exec has happened once /proc shows the new image.
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      if (!ec && link.filename() == exe.filename()) break;
      ::usleep(1000);
    }
  }
  ~Running() {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

void copy_sleeper(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(KRVN_TEST_SLEEPER, to);
}

TEST(FindRunningGame, FindsBothNamesInOrderAndOnlyFromTheFolder) {
  testing::TempHome home;
  const auto dir = home.path() / "Games" / "Client";
  const auto other = home.path() / "Other";
  EXPECT_TRUE(find_running_game(dir).empty());  // no executable at all

  copy_sleeper(dir / "WorldOfTanks.exe");
  copy_sleeper(dir / "Korvane.exe");
  copy_sleeper(other / "WorldOfTanks.exe");
  EXPECT_TRUE(find_running_game(dir).empty());  // present, not running

  Running elsewhere(other / "WorldOfTanks.exe");
  EXPECT_TRUE(find_running_game(dir).empty());

  Running wot(dir / "WorldOfTanks.exe");
  Running korvane(dir / "Korvane.exe");
  EXPECT_EQ(find_running_game(dir), (std::vector<std::uint32_t>{korvane.pid(), wot.pid()}));
  // The folder named another way reaches the same executables.
  EXPECT_EQ(find_running_game(home.path() / "Games" / "." / "Client" / ""),
            (std::vector<std::uint32_t>{korvane.pid(), wot.pid()}));
  EXPECT_EQ(find_running_game(other), std::vector<std::uint32_t>{elsewhere.pid()});
}

TEST(FindRunningGame, NamesComeFromTheExecutableNotTheShortCommName) {
  testing::TempHome home;
  // "WorldOfTanks.exe" is 16 bytes: the kernel's comm name keeps only 15 of them.
  const auto dir = home.path() / "c";
  copy_sleeper(dir / "WorldOfTanks.exe");
  Running wot(dir / "WorldOfTanks.exe", /*argv0_path=*/false);
  EXPECT_EQ(find_running_game(dir), std::vector<std::uint32_t>{wot.pid()});
}

}  // namespace
}  // namespace krvn::platform
