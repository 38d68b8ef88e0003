#include "platform/process.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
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

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

WaitCancel::WaitCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaitCancel::~WaitCancel() {
  if (fd_ >= 0) ::close(fd_);
}

void WaitCancel::fire() {
  fired_ = true;
  // Never read back: the counter stays readable, so every later poll sees it too.
  const std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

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
  // Libraries open descriptors without close-on-exec (curl's sockets among them); the game
  // must not hold our connections or files open after we have let go of them.
  if (const int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected("cannot close the descriptors for the program: " + error_text(err));
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(error_text(rc));
  // A child that has already ended is still ours to open until it is reaped. Without a
  // descriptor for it (none free) it runs all the same: it is followed by its pid, which stays
  // ours until we reap it.
  return ChildProcess(pid, open_pidfd(pid), true);
}

std::expected<ChildProcess, std::string> ChildProcess::follow(std::uint32_t pid) {
  const int pidfd = open_pidfd(static_cast<pid_t>(pid));
  if (pidfd < 0) {
    const int code = errno;
    return std::unexpected("pidfd_open: " + error_text(code));
  }
  return ChildProcess(static_cast<int>(pid), pidfd, false);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      child_(other.child_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    child_ = other.child_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::expected<std::int32_t, std::string> ChildProcess::wait() { return *wait_on(nullptr); }

std::optional<std::expected<std::int32_t, std::string>> ChildProcess::wait(
    const WaitCancel& cancel) {
  return wait_on(&cancel);
}

namespace {

std::int32_t exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;  // killed or dumped: the signal number, negated
}

}  // namespace

// Our child without a pidfd: looked at every tenth of a second, reaped as it ends.
std::optional<std::expected<std::int32_t, std::string>> ChildProcess::wait_by_pid(
    const WaitCancel* cancel) {
  const int cancel_fd = cancel != nullptr ? cancel->fd() : -1;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected("waitid: " + error_text(errno));
    }
    if (info.si_pid != 0) {
      child_ = false;  // reaped: nothing more to wait for
      return exit_code_of(info);
    }
    if (cancel != nullptr && cancel->fired()) return std::nullopt;
    pollfd p{cancel_fd, POLLIN, 0};
    const int ready = ::poll(&p, cancel_fd >= 0 ? 1 : 0, 100);
    if (ready < 0 && errno != EINTR) return std::unexpected("poll: " + error_text(errno));
  }
}

std::optional<std::expected<std::int32_t, std::string>> ChildProcess::wait_on(
    const WaitCancel* cancel) {
  if (pidfd_ < 0 && child_ && pid_ > 0) return wait_by_pid(cancel);
  if (pidfd_ < 0) return std::unexpected(std::string("no process"));
  const int cancel_fd = cancel != nullptr ? cancel->fd() : -1;
  // A signal without a descriptor of its own (none was free) is looked at every tenth of a
  // second: an error here would take a running game for ended.
  const bool look = cancel != nullptr && cancel_fd < 0;
  for (;;) {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int ready = ::poll(p, cancel_fd >= 0 ? 2 : 1, look ? 100 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("poll: " + error_text(errno));
    // The game's end wins over a cancel that arrives with it.
    if ((p[0].revents & POLLIN) != 0) break;
    if (cancel_fd >= 0 && p[1].revents != 0) return std::nullopt;
    if (p[0].revents != 0) break;
    if (look && cancel->fired()) return std::nullopt;
  }
  if (!child_) {
    // Only its parent may read its status.
    ::close(std::exchange(pidfd_, -1));
    return std::unexpected(std::string("exit code unknown: not started by this launcher"));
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
  return exit_code_of(info);
}

}  // namespace krvn::platform
