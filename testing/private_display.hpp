// An Xvfb display of one test's own. WebKit matches :focus only in the window that has the
// keyboard focus, which on a display shared with other tests' windows comes and goes; a test that
// checks focus rings takes a display no other window is on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace krvn::testing {

class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay() { stop(); }

  // The display's name (":N"), or empty when Xvfb did not start within 10 s.
  std::string start() {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>("Xvfb"),       const_cast<char*>("-displayfd"),
                    const_cast<char*>(fd.c_str()),  const_cast<char*>("-screen"),
                    const_cast<char*>("0"),         const_cast<char*>("1600x1000x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                    nullptr};
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    if (spawned == 0) {
      // Xvfb writes the number and a newline once it accepts clients.
      pollfd ready{fds[0], POLLIN, 0};
      char c = 0;
      while (::poll(&ready, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    } else {
      pid_ = 0;
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      return {};
    }
    return ":" + number;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace krvn::testing
