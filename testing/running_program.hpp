// A program started for a test with a pipe as its stdin, killed and reaped when dropped. The
// test sleeper runs until its stdin closes, so it stands in for a running game.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

extern char** environ;

namespace krvn::testing {

class RunningProgram {
 public:
  // Starts `exe` with its path as argv[0], or `argv0` when given, in `cwd` when given (the fake
  // game reads its script there); returns once /proc shows the new image, so a process scan
  // sees it.
  explicit RunningProgram(const std::filesystem::path& exe,
                          std::optional<std::string> argv0 = std::nullopt,
                          std::optional<std::filesystem::path> cwd = std::nullopt) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    std::string arg0 = argv0 ? *argv0 : exe.string();
    char* argv[] = {arg0.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_ = fds[1];
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      if (!ec && link.filename() == exe.filename()) break;
      ::usleep(1000);
    }
  }
  ~RunningProgram() {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace krvn::testing
