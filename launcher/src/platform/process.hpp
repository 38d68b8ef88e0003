// Starting a program with a working folder, arguments and added environment variables, and
// waiting for it to end without holding a runtime thread while it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

class ChildProcess {
 public:
  // The system's error text when the program cannot be started.
  static std::expected<ChildProcess, std::string> start(const ProcessOptions& options);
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

 private:
  ChildProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace krvn::platform
