// Starting krvn-launcher at the end of every run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "messages.hpp"

namespace krvn::bootstrap {

// What finish needs to start the launcher; consumed once.
struct LaunchRequest {
  std::filesystem::path program_dir;
  std::vector<std::string> launcher_args;
};

// Starts the launcher in program_dir with the arguments, without waiting for it. Failures go
// to the log: "launcher not found: <path>" or "cannot start launcher: <error>". When the
// executable is missing but the swap's backup lies beside it, the backup is put back first.
void start_launcher(const std::filesystem::path& program_dir,
                    const std::vector<std::string>& launcher_args);

// Logs the outcome ("update installed", "up to date", "update skipped: <text>") and starts
// the launcher. Callers make sure it runs once per run.
void finish(LaunchRequest request, const UpdateOutcome& outcome);

// The outcome line that finish writes.
std::string outcome_line(const UpdateOutcome& outcome);

}  // namespace krvn::bootstrap
