// Starting a program with a working folder, arguments and added environment variables, and
// waiting for it to end; a wait can be called off from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krvn::platform {

struct ProcessOptions {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> args;  // without the program itself
  // Set on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> added_env;
};

// Calls off waits from any thread: once fired, every wait on it ends at once, and later ones
// do not begin.
class WaitCancel {
 public:
  WaitCancel();
  ~WaitCancel();
  WaitCancel(const WaitCancel&) = delete;
  WaitCancel& operator=(const WaitCancel&) = delete;
  void fire();
  // Below 0 when no descriptor was free; the signal then still works, by looking.
  int fd() const { return fd_; }
  bool fired() const { return fired_; }

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};

class ChildProcess {
 public:
  // The system's error text when the program cannot be started. The program gets only the
  // standard streams of this process: no other descriptor, inheritable or not, goes with it.
  static std::expected<ChildProcess, std::string> start(const ProcessOptions& options);
  // A running process that is not our child (started by a launcher that has since ended);
  // its end can be waited for, its exit code cannot be read.
  static std::expected<ChildProcess, std::string> follow(std::uint32_t pid);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Dropping the handle leaves the program running.
  ~ChildProcess();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Blocks until the program ends. Its exit status, or the negated signal number when a signal
  // ended it (SIGSEGV gives -11), the way a Windows crash code reads as a negative number.
  std::expected<std::int32_t, std::string> wait();
  // The same, or nothing once `cancel` fires first; the process is left running.
  std::optional<std::expected<std::int32_t, std::string>> wait(const WaitCancel& cancel);

 private:
  ChildProcess(int pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
  std::optional<std::expected<std::int32_t, std::string>> wait_on(const WaitCancel* cancel);
  std::optional<std::expected<std::int32_t, std::string>> wait_by_pid(const WaitCancel* cancel);
  int pid_ = -1;
  int pidfd_ = -1;
  bool child_ = true;
};

}  // namespace krvn::platform
