// Waiting for the launcher that started the bootstrap to end.
#pragma once

#include <chrono>
#include <cstdint>

namespace krvn::bootstrap {

struct WaitTimings {
  std::chrono::milliseconds limit{30000};  // longest wait for the process
  std::chrono::milliseconds pause{300};    // then this long, so its files are let go
};

enum class WaitResult { kNotOpened, kEnded, kTimedOut };

// Waits through a pidfd, which reports a process that has ended even while it is still a
// zombie (kill(pid, 0) would count that as alive). A process that cannot be opened is not
// waited for and there is no pause; otherwise the pause follows the wait whatever its result.
WaitResult wait_for_process(std::uint32_t pid, WaitTimings timings = {});

}  // namespace krvn::bootstrap
