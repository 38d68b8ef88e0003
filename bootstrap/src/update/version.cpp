/*
 * Finds the installed version by trying sources in order of cost: a record file, then the
 * program's own `--version` answer, then a fixed `0.0.0` when the executable merely exists. Text
 * from the first two counts only if it parses as a semantic version, so a damaged record falls
 * through to the child run. That run is bounded in time and in kept output, and a child that
 * cannot start, floods stdout or overstays yields nullopt.
 */
#include "update/version.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/fs.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"
#include "update/names.hpp"

extern char** environ;

namespace krvn::bootstrap::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compared after each append, so the kept text can pass this by at most one 4096-byte read before
// the answer is given up.
constexpr std::size_t kMaxOutput = 1 << 20;

// Owns one descriptor. Setting -1 after the close lets an end be closed early without the
// destructor closing that number again. Hand it on by reference: a copy would close the same
// descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool valid_version(std::string_view text) { return common::SemVer::parse(text).has_value(); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Clamped at both ends for poll: a negative timeout would wait without limit, and the cap keeps a
// long bound inside int. Less than a whole millisecond left gives 0.
int millis_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Runs `exe --version` with both pipes read together; the output when the child ended within
// the bound, nothing when it could not run or had to be killed.
std::optional<std::string> run_version_child(const fs::path& exe, std::chrono::milliseconds bound) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  // Close-on-exec keeps other children of this process from inheriting a write end, which would
  // hold off end of file. The dup2 copies on 1 and 2 do not carry the flag.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::nullopt;
  Fd out_read{out[0]}, out_write{out[1]};
  if (::pipe2(err.data(), O_CLOEXEC) != 0) return std::nullopt;
  Fd err_read{err[0]}, err_write{err[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A spawned child inherits the signal mask, so signals blocked in the calling thread would stay
  // blocked there. The flag below is what puts the empty mask into effect.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::string path = exe.string();
  std::string flag = "--version";
  std::array<char*, 3> argv{path.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  // The parent's own write ends must go, or the reads below would never see end of file.
  out_write.reset();
  err_write.reset();

  Fd pidfd{pidfd_open(pid)};
  const auto deadline = Clock::now() + bound;
  std::string output;
  bool exited = false;
  // Both pipes until both close, and the child's end; all within the bound.
  bool overflow = false;
  while ((out_read.fd >= 0 || err_read.fd >= 0 || !exited) && Clock::now() < deadline) {
    // poll skips entries with a negative descriptor and leaves their revents at 0, so closed pipes
    // and an ended child drop out without rebuilding the list.
    std::array<pollfd, 3> fds{
        {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {exited ? -1 : pidfd.fd, POLLIN, 0}}};
    if (pidfd.fd < 0 && !exited) {
      // Without a pidfd the end is only seen by polling waitpid.
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
      if (exited) continue;
    }
    // Without a pidfd nothing wakes poll when the child ends, so the wait is cut into slices: with
    // 10000 ms left it sleeps 20 ms, then waitpid is asked again.
    const int wait_ms =
        pidfd.fd < 0 && !exited ? std::min(millis_left(deadline), 20) : millis_left(deadline);
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && millis_left(deadline) == 0) break;
    std::array<char, 4096> buffer;
    for (int i = 0; i < 2; ++i) {
      Fd& pipe = i == 0 ? out_read : err_read;
      // A closed write end may show up as POLLHUP alone; the read then returns 0 and the pipe is
      // closed.
      if (pipe.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(pipe.fd, buffer.data(), buffer.size());
      if (got > 0) {
        // A version answer is one short line; a flood is no answer, but is still drained.
        if (i == 0 && !overflow) output.append(buffer.data(), static_cast<std::size_t>(got));
        if (output.size() > kMaxOutput) overflow = true;
      } else if (got == 0 || errno != EINTR) {
        pipe.reset();
      }
    }
    if (!exited && pidfd.fd >= 0 && (fds[2].revents & POLLIN) != 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
  }
  // Reached at the deadline or after a failed poll. One last look accepts a child that ended just
  // as the loop did.
  if (!exited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return overflow ? std::nullopt : std::optional(output);
    // A launcher that does not answer in time is no answer; it must not keep the update waiting.
    ::kill(pid, SIGKILL);
    // Blocks until the killed child is reaped, so no zombie stays behind; a signal only restarts
    // the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  if (overflow) return std::nullopt;
  return output;
}

}  // namespace

std::optional<std::string> read_version_record(const fs::path& program_dir) {
  auto bytes = common::read_file(program_dir / kVersionRecordName);
  if (!bytes || !common::is_valid_utf8(*bytes)) return std::nullopt;
  const auto text = common::trim(*bytes);
  if (!valid_version(text)) return std::nullopt;
  return std::string(text);
}

// Takes the last token, so `krvn-launcher 0.2.0` and a bare `0.2.0` both give `0.2.0`.
std::optional<std::string> ask_launcher_version(const fs::path& executable,
                                                std::chrono::milliseconds child_bound) {
  auto output = run_version_child(executable, child_bound);
  if (!output) return std::nullopt;
  const std::string text = common::lossy_utf8(*output);
  const auto tokens = common::split_white_space(text);
  if (tokens.empty() || !valid_version(tokens.back())) return std::nullopt;
  return std::string(tokens.back());
}

std::optional<std::string> current_launcher_version(const fs::path& program_dir,
                                                    std::chrono::milliseconds child_bound) {
  if (auto recorded = read_version_record(program_dir)) return recorded;
  const fs::path exe = launcher_path(program_dir);
  if (auto answered = ask_launcher_version(exe, child_bound)) return answered;
  // The error_code overload keeps a failed lookup from throwing; it counts as no file.
  std::error_code ec;
  if (fs::is_regular_file(exe, ec)) return std::string("0.0.0");
  return std::nullopt;
}

}  // namespace krvn::bootstrap::update
