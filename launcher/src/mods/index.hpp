// The installed-mods index "krvn_mods.json" in the game's folder, the lock that serialises mod
// changes, the busy check and the pruning of emptied folders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn {
struct AppState;
}  // namespace krvn

namespace krvn::mods {

inline constexpr std::string_view kIndexName = "krvn_mods.json";
inline constexpr std::string_view kCorruptSuffix = ".corrupt";
inline constexpr std::string_view kBackupFolder = "krvn_mods_backup";

struct InstalledFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const InstalledFile&) const = default;
};

struct InstalledMod {
  std::string version;
  std::string name;
  std::vector<InstalledFile> files;
  std::vector<std::string> backups;
  std::uint64_t installed_at = 0;
  bool operator==(const InstalledMod&) const = default;
};

struct InstalledState {
  std::map<std::string, InstalledMod> mods;  // byte order of the slugs
  bool operator==(const InstalledState&) const = default;
};

// Strict reading; a slug given twice keeps its later record. The error is the reader's text.
std::expected<InstalledState, std::string> parse_installed_mods(std::string_view text);
// Indented by two blanks, no line break after the final "}".
Result<std::string> serialize_installed_mods(const InstalledState& state);

// Never fails: missing, unreadable or malformed reads as empty.
InstalledState load_installed_mods(const std::filesystem::path& install_dir);
// A present index that does not parse is first moved aside to "krvn_mods.json.corrupt" (a
// warning), so a user-edited file is never silently lost; then ".tmp" is written and renamed.
Result<void> save_installed_mods(const InstalledState& state,
                                 const std::filesystem::path& install_dir);

// Validation "game_running" or "update_busy".
Result<void> check_mods_busy(const AppState& state, const std::filesystem::path& install_dir);

// Removes the empty folders above a removed file, up to but never including "res_mods/0.9.7".
void prune_empty_dirs(const std::filesystem::path& install_dir, std::string_view relative_path);

// The one process-wide lock of mod installs and uninstalls, held across every wait.
runtime::AsyncMutex& MODS_LOCK();

}  // namespace krvn::mods

template <>
struct krvn::common::Record<krvn::mods::InstalledFile> {
  using R = krvn::mods::InstalledFile;
  static constexpr std::string_view name = "InstalledFile";
  static constexpr auto fields =
      std::make_tuple(required("path", &R::path), required("size", &R::size),
                      required("sha256", &R::sha256));
};

template <>
struct krvn::common::Record<krvn::mods::InstalledMod> {
  using R = krvn::mods::InstalledMod;
  static constexpr std::string_view name = "InstalledMod";
  static constexpr auto fields = std::make_tuple(
      required("version", &R::version), required("name", &R::name),
      required("files", &R::files), field("backups", &R::backups),
      field("installed_at", &R::installed_at));
};

template <>
struct krvn::common::Record<krvn::mods::InstalledState> {
  using R = krvn::mods::InstalledState;
  static constexpr std::string_view name = "InstalledState";
  static constexpr auto fields = std::make_tuple(field("mods", &R::mods));
};

KRVN_RECORD_EXTERN(krvn::mods::InstalledFile);
KRVN_RECORD_EXTERN(krvn::mods::InstalledMod);
KRVN_RECORD_EXTERN(krvn::mods::InstalledState);
