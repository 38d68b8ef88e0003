#include "platform/process.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace krvn::platform {
namespace {

std::string error_text(int code) { return std::strerror(code); }

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessOptions& options) {
  std::vector<std::string> env_texts;
  {
    std::map<std::string, std::string> added(options.added_env.begin(), options.added_env.end());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto name = text.substr(0, text.find('='));
      if (added.count(std::string(name)) == 0) env_texts.emplace_back(text);
    }
    for (const auto& [name, value] : added) env_texts.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string program = options.program.string();
  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(error_text(rc));
  // A child that has already ended is still ours to open until it is reaped.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int code = errno;
    return std::unexpected("pidfd_open: " + error_text(code));
  }
  return ChildProcess(pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::expected<std::int32_t, std::string> ChildProcess::wait() {
  if (pidfd_ < 0) return std::unexpected(std::string("no process"));
  for (;;) {
    pollfd p{pidfd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("poll: " + error_text(errno));
    break;
  }
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0) {
      break;
    }
    if (errno == EINTR) continue;
    return std::unexpected("waitid: " + error_text(errno));
  }
  ::close(std::exchange(pidfd_, -1));
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;  // killed or dumped: the signal number, negated
}

}  // namespace krvn::platform
