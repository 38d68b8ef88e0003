/*
 * Reads and saves the launcher settings. A save runs in a fixed order: length checks around the
 * normalisation, the Vulkan check, the updater, the store, and last the voice hub. The updater may
 * refuse a change and still report what it kept; then the kept values are saved and the page is
 * answered with the refusal.
 */
#include "commands/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "logging/logging.hpp"
#include "updater/handle.hpp"
#include "updater/settings_change.hpp"
#include "updater/status.hpp"
#include "voice/engine.hpp"
#include "voice/net/hub.hpp"

namespace krvn::commands {
namespace {

constexpr std::string_view kSettingsTarget = "krvn_launcher_lib::commands::settings";

// Puts a backslash before quotes and backslashes, so C:\Games is written as "C:\\Games".
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Longer texts are no path or address anyone types; refusing them keeps the store small.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxAddressBytes = 2048;

// Sizes are in bytes and the limit itself still passes: a folder of 4096 bytes is accepted, one of
// 4097 is refused.
Result<void> check_lengths(const Settings& s) {
  if (s.install_dir.size() > kMaxPathBytes) {
    return std::unexpected(AppError::validation("install_dir_too_long"));
  }
  if (s.api_base_override.size() > kMaxAddressBytes) {
    return std::unexpected(AppError::validation("api_base_override_too_long"));
  }
  return {};
}

// std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes a,
// b.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Result<Settings> get_settings() { return load_settings(); }

Result<Settings> set_settings(const shell::AppHandle& app, AppState& state, Settings argument) {
  if (auto checked = check_lengths(argument); !checked) return std::unexpected(checked.error());
  // Must be read before the save overwrites it. A failed load does not stop the command; the old
  // DXVK and relay switches then count as off.
  auto previous = load_settings();
  Settings record = argument.normalize();
  if (auto checked = check_lengths(record); !checked) return std::unexpected(checked.error());

  updater::Updater& updater = *state.updater;
  // Vulkan is looked for only when the switch goes from off to on. A record that already had it on
  // can still be saved with other changes.
  if (record.vulkan_dxvk && !(previous && previous->vulkan_dxvk) && !updater::vulkan_available()) {
    return std::unexpected(AppError::validation("vulkan_missing"));
  }

  // Runs before the save, so an error here leaves the store as it was.
  auto applied = updater::apply_settings(
      updater, record, sorted_unique(optional_overlays_for(record.vulkan_dxvk)));
  if (!applied) return std::unexpected(applied.error());
  std::optional<AppError> refusal = std::move(applied->refusal);
  if (refusal) {
    // With nothing kept there is nothing to save. Otherwise the language and the DXVK switch are
    // taken from what the updater kept, so the store agrees with it.
    if (!applied->kept) return std::unexpected(*refusal);
    record.game_language = std::move(applied->kept->game_language);
    const auto& wanted = applied->kept->overlays;
    record.vulkan_dxvk = std::find(wanted.begin(), wanted.end(), "dxvk") != wanted.end();
  }

  if (auto saved = save_settings(record); !saved) {
    KRVN_WARN(kSettingsTarget,
              "settings not saved, the running launcher now differs from the store: {}",
              saved.error().display());
    return std::unexpected(saved.error());
  }

  // The hub is optional. The bridge file is rewritten on each save, while a running session gets
  // the SignedIn control only when the relay switch changed.
  if (auto hub = app.state().try_get<voice::VoiceHub>()) {
    voice::rewrite_bridge_file(*hub, record.install_dir);
    const bool relay_before = previous ? previous->use_relay : false;
    if (relay_before != record.use_relay && hub->session_running()) {
      hub->send_control(voice::VoiceControl::SignedIn);
    }
  }
  KRVN_INFO(kSettingsTarget, "settings saved: {}", settings_debug(record));
  // Answered only now, because the other settings in the record are already saved and passed on.
  if (refusal) return std::unexpected(*refusal);
  return record;
}

// The placeholders are filled by position, so a new field needs its name and its argument at the
// same place in both lists. Doubled braces print as single ones.
std::string settings_debug(const Settings& s) {
  return fmt::format(
      "Settings {{ install_dir: {}, language: {}, download_limit_kbps: {}, download_threads: {}, "
      "minimize_on_launch: {}, api_base_override: {}, game_language: {}, report_game_errors: {}, "
      "use_relay: {}, vulkan_dxvk: {}, discord_presence: {} }}",
      debug_quoted(s.install_dir), debug_quoted(s.language), s.download_limit_kbps,
      static_cast<unsigned>(s.download_threads), s.minimize_on_launch,
      debug_quoted(s.api_base_override), debug_quoted(s.game_language), s.report_game_errors,
      s.use_relay, s.vulkan_dxvk, s.discord_presence);
}

}  // namespace krvn::commands
