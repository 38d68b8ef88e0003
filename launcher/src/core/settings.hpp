// The user's launcher settings: the record, its defaults and normalisation, and its place in
// the key-value store. Nothing is cached: every consumer loads the record when it needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "core/error.hpp"

namespace krvn::shell {
class Store;
}

namespace krvn {

// Store key of the record; the same store file carries other subsystems' keys.
inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Settings {
  std::string install_dir;
  std::string language = "auto";
  std::uint64_t download_limit_kbps = 0;  // units of 1024 bytes/s; 0 is no limit
  std::uint8_t download_threads = 4;
  bool minimize_on_launch = true;
  std::string api_base_override;
  std::string game_language;  // empty: the client's own default
  bool report_game_errors = true;
  bool use_relay = false;
  bool vulkan_dxvk = false;
  bool discord_presence = true;

  // Every field's default; looks at the file system for the install folder.
  static Settings defaults();
  // The record in normalised form; touches the file system only when install_dir is blank.
  Settings normalize() const;

  bool operator==(const Settings&) const = default;
};

// The per-user folder lookups behind the default install folder, replaceable in tests.
struct FolderLookups {
  std::function<std::optional<std::filesystem::path>()> local_app_data;
  std::function<std::optional<std::filesystem::path>()> profile_dir;
  std::function<std::optional<std::filesystem::path>()> executable_dir;

  static FolderLookups system();
};

// The game client's folder when the user has chosen none. Never fails, creates nothing.
std::filesystem::path default_install_dir();
std::filesystem::path default_install_dir(const FolderLookups& lookups);

// Optional overlay ids wanted for the Vulkan switch.
std::vector<std::string> optional_overlays_for(bool vulkan_dxvk);

// The download throttle's rate; saturates instead of wrapping for absurd limits.
std::uint64_t download_limit_bytes_per_sec(const Settings& settings);

// The profile's settings store, opened in the application data folder; Io "store: ..." when
// it cannot be opened. A corrupt store file is set aside with a warning.
Result<std::shared_ptr<shell::Store>> open_settings_store();

// Normalised settings from the store; a stored value that does not read as Settings is logged
// and replaced by the defaults (in the result only: nothing is written).
Settings load_settings_from(const shell::Store& store);
Result<Settings> load_settings();

// Puts the record under its key and saves the store file at once; Io "store: ..." on failure.
Result<void> save_settings(shell::Store& store, const Settings& settings);
Result<void> save_settings(const Settings& settings);

}  // namespace krvn

template <>
struct krvn::common::Record<krvn::Settings> {
  using S = krvn::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::make_tuple(
      field("install_dir", &S::install_dir), field("language", &S::language),
      field("download_limit_kbps", &S::download_limit_kbps),
      field("download_threads", &S::download_threads),
      field("minimize_on_launch", &S::minimize_on_launch),
      field("api_base_override", &S::api_base_override), field("game_language", &S::game_language),
      field("report_game_errors", &S::report_game_errors), field("use_relay", &S::use_relay),
      field("vulkan_dxvk", &S::vulkan_dxvk), field("discord_presence", &S::discord_presence));
  static S defaults() { return S::defaults(); }
};

KRVN_RECORD_EXTERN(krvn::Settings);
