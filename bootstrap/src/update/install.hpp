// Puts the launcher executable from a verified package in place, never leaving the folder
// without one, and records the installed version.
#pragma once

#include <cstdint>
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

// The largest launcher executable installed; anything bigger is no launcher of ours.
inline constexpr std::uint64_t kMaxLauncherBytes = 512ull * 1024 * 1024;

// Sends kInstallStatus, takes the first entry whose last name part is launcher_file_name()
// (ASCII case ignored) from the ZIP file `package` (read from disk, never held whole), checks
// that it is a regular file of 1 to kMaxLauncherBytes bytes that starts as an executable of
// this machine (ELF), stages it as "<launcher>.new" (mode 0755, synced),
// links the current executable to "<launcher>.old" as the backup, replaces the executable with
// ONE rename, writes "launcher.version" atomically (a failure there is logged, see
// kVersionRecordFailure) and drops the backup. A leftover staged file is replaced, never written
// through; a failed extraction removes it.
// Failures: "zip: ...", "zip has no krvn-launcher", "zip entry: ..." (also "zip entry: not a
// regular file", "zip entry: empty", "zip entry: too large: N bytes (limit M)", "zip entry: not
// an executable for this system"; nothing is touched then), "create new exe: ...",
// "extract: ...", "rename old: ..." (backup could not be made), "rename new: ...",
// kInstallRefused.
std::expected<void, std::string> install_package(const std::filesystem::path& program_dir,
                                                 const std::filesystem::path& package,
                                                 std::string_view remote_version,
                                                 const StatusFn& status = {},
                                                 const InstallGate& gate = {});

// When the launcher executable is missing and "<launcher>.old" is present, renames the backup
// back. True when it restored one. Call before starting the launcher.
bool restore_launcher_backup(const std::filesystem::path& program_dir);

// When the launcher executable is in place as a file, removes a "<launcher>.old" that a run
// ended between the swap and its clean-up left behind. True when it removed one.
bool remove_stale_backup(const std::filesystem::path& program_dir);

}  // namespace krvn::bootstrap::update
