/*
 * Checks which entries remove_stale_tray_folders deletes from a run folder. The test plants
 * entries whose names carry the pid of an ended or a living process, some of them malformed or not
 * real folders, runs the removal once and looks at what is left. Only a real folder with a
 * well-formed name and a dead pid may go.
 */
#include "shell/tray_folders.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  // The child must be reaped as well, because a zombie still counts as an existing process.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output copied from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(TrayFolders, OnlyFoldersOfEndedProcessesAreRemoved) {
  krvn::testing::TempHome home;
  const fs::path base = home.path() / "run";
  fs::create_directories(base);
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  // The parent stands for a living process other than the caller.
  const std::string parent = std::to_string(::getppid());
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);

  auto folder = [&](const std::string& name) {
    fs::create_directories(base / name);
    std::ofstream(base / name / "icon.png") << "png";
  };
  folder("krvn-tray-" + dead + "-aB3xYz");
  folder("krvn-tray-" + self + "-aB3xYz");
  folder("krvn-tray-" + parent + "-aB3xYz");
  folder("krvn-tray-" + dead);  // not the name's form
  folder("krvn-tray-x" + dead + "-aB3xYz");
  folder("krvn-instance-0");
  std::ofstream(base / ("krvn-tray-" + dead + "-file")) << "not a folder";
  // Name and pid would both allow removal here; the entry is kept because it is a link, and its
  // target must survive too.
  fs::create_directory_symlink(elsewhere, base / ("krvn-tray-" + dead + "-link"));

  remove_stale_tray_folders(base);

  EXPECT_FALSE(fs::exists(base / ("krvn-tray-" + dead + "-aB3xYz")));
  for (const std::string& kept :
       {"krvn-tray-" + self + "-aB3xYz", "krvn-tray-" + parent + "-aB3xYz", "krvn-tray-" + dead,
        "krvn-tray-x" + dead + "-aB3xYz", std::string("krvn-instance-0"),
        "krvn-tray-" + dead + "-file", "krvn-tray-" + dead + "-link"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(base / kept))) << kept;
  }
  EXPECT_TRUE(fs::is_directory(elsewhere));

  remove_stale_tray_folders(home.path() / "missing");  // nothing to do, no failure
}

}  // namespace
}  // namespace krvn::shell
