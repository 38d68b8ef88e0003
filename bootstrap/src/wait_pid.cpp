/*
 * Waits on a pidfd until a process ends or a time limit passes, then pauses before reporting which
 * it was.
 */
#include "wait_pid.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

namespace krvn::bootstrap {

WaitResult wait_for_process(std::uint32_t pid, WaitTimings timings) {
  // Ids beyond pid_t's range name no process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return WaitResult::kNotOpened;
  // The descriptor stays tied to this one process, so a later reuse of the number cannot mislead
  // the wait.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (fd < 0) return WaitResult::kNotOpened;

  WaitResult result = WaitResult::kTimedOut;
  const auto deadline = std::chrono::steady_clock::now() + timings.limit;
  for (;;) {
    // Worked out anew each round, so interrupting signals do not stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc > 0) {
      result = WaitResult::kEnded;
      break;
    }
    if (rc == 0 || errno != EINTR) break;  // timed out, or a failed wait: go on as if ended
  }
  ::close(fd);
  std::this_thread::sleep_for(timings.pause);
  return result;
}

}  // namespace krvn::bootstrap
