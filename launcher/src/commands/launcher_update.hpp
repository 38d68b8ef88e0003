// The launcher's own update: the check against the web API (page command and watch loop) and
// the install, which hands over to krvn-bootstrap when it lies beside the launcher and
// otherwise lets the launcher's own updater replace the executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/status.hpp"
#include "common/platform.hpp"
#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "updater/self_update.hpp"

namespace krvn::commands {

inline constexpr std::string_view kLauncherProgressEvent = "launcher-update://progress";
inline constexpr std::string_view kLauncherInfoEvent = "launcher-update://info";

// The result of a check and the command's reply, members in this order.
struct LauncherUpdateCheck {
  std::string current;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::uint64_t> size;
  bool mandatory = false;
  std::optional<std::string> min_version;
  bool must_update = false;
  bool operator==(const LauncherUpdateCheck&) const = default;
};

// The launcher policy at the end of the last check that gave a result, and when it ended.
struct LauncherCheckMark {
  std::optional<api::LauncherPolicy> policy;
  std::chrono::steady_clock::time_point at;
};

// Where the self-update looks and how long it waits; tests point it into their own folder.
struct LauncherUpdateSettings {
  // The running launcher's executable; empty: the program of this process.
  std::filesystem::path executable;
  // Between starting the bootstrap and asking the application to exit.
  std::chrono::milliseconds handover_delay{300};
  std::uint64_t max_package_bytes = updater::kMaxSelfUpdateBytes;
  // The package download's HTTP client; empty: api::download_client().
  std::function<Result<http::HttpClient>()> download_client;
};

// The running launcher's executable (a replaced one by its path, not its old image); none when
// it cannot be determined.
std::optional<std::filesystem::path> launcher_executable(const LauncherUpdateSettings& settings);

// krvn-bootstrap beside the launcher executable, when that names an existing file (links
// followed; a folder does not count).
std::optional<std::filesystem::path> bootstrap_path(const LauncherUpdateSettings& settings = {});

// True only when `minimum` is present, both parse as semantic versions and `current` orders
// before it.
bool below_min_version(std::string_view current, const std::optional<std::string>& minimum);

// The command's body, also run by the watch loop. Finds AppState, PendingUpdate and the tray
// through `app`.
runtime::Task<Result<LauncherUpdateCheck>> fetch_launcher_update(shell::AppHandle app,
                                                                 LauncherUpdateSettings settings);
// With the default settings. (No default argument: it would be a temporary inside the caller's
// co_await, which g++ 12 destroys twice.)
runtime::Task<Result<LauncherUpdateCheck>> fetch_launcher_update(shell::AppHandle app);

// The launcher policy and instant of the last check that returned a result.
std::optional<LauncherCheckMark> last_launcher_check(const shell::AppHandle& app);

// Sends "launcher-update://info" with the check's members in name order.
std::expected<void, std::string> emit_launcher_update_info(const shell::AppHandle& app,
                                                           const LauncherUpdateCheck& check);

// Sends "launcher-update://progress" {downloaded, total, phase}.
std::expected<void, std::string> emit_launcher_progress(const shell::AppHandle& app,
                                                        std::uint64_t downloaded,
                                                        std::optional<std::uint64_t> total,
                                                        std::string_view phase);

// Hand-over to the bootstrap (then the application exits with 0 and this resolves), or the
// download and install of the update the last check kept (then the application restarts).
runtime::Task<Result<void>> install_launcher_update(shell::AppHandle app,
                                                    LauncherUpdateSettings settings);
runtime::Task<Result<void>> install_launcher_update(shell::AppHandle app);

// Starts `program` with exactly "--wait-pid" and this process's id, in the program's folder,
// with this process's environment and standard streams. Gives the child's id; the child is
// not waited for.
std::expected<int, std::string> start_bootstrap(const std::filesystem::path& program);

}  // namespace krvn::commands

template <>
struct krvn::common::Record<krvn::commands::LauncherUpdateCheck> {
  using R = krvn::commands::LauncherUpdateCheck;
  static constexpr std::string_view name = "LauncherUpdateCheck";
  static constexpr auto fields = std::make_tuple(
      required("current", &R::current), required("available", &R::available),
      field("version", &R::version), field("notes", &R::notes), field("pub_date", &R::pub_date),
      field("size", &R::size), required("mandatory", &R::mandatory),
      field("min_version", &R::min_version), required("must_update", &R::must_update));
};

// No KRVN_RECORD_EXTERN: the fuzz build reads this record yet compiles no file of commands/,
// which need more of the shell than it builds.
