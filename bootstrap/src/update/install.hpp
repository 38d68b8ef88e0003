// Puts the launcher executable from a verified package in place, never leaving the folder
// without one, and records the installed version.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "update/messages.hpp"

namespace krvn::bootstrap::update {

inline constexpr std::string_view kInstallStatus = "Установка…";

// Lets the main thread keep the swap whole: `begin` is asked once the new executable is staged,
// right before the backup and the swap (false: the run has ended and the executable is left
// alone); `end` follows once the swap is over, whatever its result. Either may be empty.
struct InstallGate {
  std::function<bool()> begin;
  std::function<void()> end;
};

// The failure when `begin` refuses.
inline constexpr std::string_view kInstallRefused = "install: run ended before the swap";

// Starts the log line written when the launcher is in place but "launcher.version" could not be
// written; the install still counts as done.
inline constexpr std::string_view kVersionRecordFailure = "install: cannot write";

// Sends kInstallStatus, takes the first entry whose last name part is launcher_file_name()
// (ASCII case ignored) from the ZIP bytes, stages it as "<launcher>.new" (mode 0755, synced),
// links the current executable to "<launcher>.old" as the backup, replaces the executable with
// ONE rename, writes "launcher.version" atomically (a failure there is logged, see
// kVersionRecordFailure) and drops the backup. A leftover staged file is replaced, never written
// through; a failed extraction removes it.
// Failures: "zip: ...", "zip has no krvn-launcher", "zip entry: ...", "create new exe: ...",
// "extract: ...", "rename old: ..." (backup could not be made), "rename new: ...",
// kInstallRefused.
std::expected<void, std::string> install_package(const std::filesystem::path& program_dir,
                                                 std::string_view package,
                                                 std::string_view remote_version,
                                                 const StatusFn& status = {},
                                                 const InstallGate& gate = {});

// When the launcher executable is missing and "<launcher>.old" is present, renames the backup
// back. True when it restored one. Call before starting the launcher.
bool restore_launcher_backup(const std::filesystem::path& program_dir);

}  // namespace krvn::bootstrap::update
