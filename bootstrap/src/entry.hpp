// The program's run: command line, start line, wait for the old launcher, then the launcher
// at once ("--no-update") or the update on a worker thread with the window or without.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "routine.hpp"
#include "wait_pid.hpp"

namespace krvn::bootstrap {

struct EntryContext {
  std::filesystem::path program_dir;
  RoutineOptions routine;
  WaitTimings wait;
};

// The context of a real run: the executable's folder, the build's web API. Test builds also
// take the API base from KRVN_BOOTSTRAP_TEST_API_BASE; other builds have no such variable.
EntryContext default_context();

enum class RunEnd {
  kReturn,   // nothing else runs: end normally
  kExitNow,  // a detached worker may still run: end without running destructors
};

// Arguments after the program's name. Every road starts the launcher (or logs why not).
RunEnd bootstrap_main(std::span<const std::string> args, const EntryContext& context);

}  // namespace krvn::bootstrap
