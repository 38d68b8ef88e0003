#include "commands/settings.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::commands {
namespace {

constexpr std::string_view kTarget = "krvn_launcher_lib::commands::settings";

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Paths compare by component, so a trailing separator or a "." makes no difference.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto clean = [](const std::filesystem::path& p) {
    std::filesystem::path out;
    for (const auto& part : p) {
      if (part == "." || part.empty()) continue;
      out /= part;
    }
    return out;
  };
  return clean(a) == clean(b);
}

// A new install folder while idle takes effect at once; while busy it is refused.
Result<void> set_install_dir(updater::Updater& updater, updater::UpdaterShared& shared,
                             const std::filesystem::path& folder) {
  if (same_folder(folder, shared.install_dir)) return {};
  if (shared.state.busy()) {
    return std::unexpected(AppError::invalid_state("cannot change install dir while busy"));
  }
  shared.install_dir = folder;
  const bool installed = updater::index_records_version(folder);
  updater::set_update_state(
      *updater.events, *updater.job_finished, shared,
      {installed ? updater::UpdateState::Kind::Ready : updater::UpdateState::Kind::NotInstalled,
       {}});
  return {};
}

}  // namespace

Result<Settings> get_settings() { return load_settings(); }

Result<Settings> set_settings(const shell::AppHandle& app, AppState& state, Settings argument) {
  auto previous = load_settings();
  Settings record = argument.normalize();

  updater::Updater& updater = state.updater;
  updater.limiter->rate.store(download_limit_bytes_per_sec(record));

  auto applied = updater.shared->update([&](updater::UpdaterShared& shared) -> Result<void> {
    shared.download_threads = record.download_threads;
    if (auto moved = set_install_dir(updater, shared, record.install_dir); !moved) return moved;
    // Whether a language or overlay change needs a download is the updater's planning; until
    // it lands the choice is only kept for the next plan.
    shared.game_language = record.game_language;
    shared.optional_overlays = optional_overlays_for(record.vulkan_dxvk);
    return {};
  });
  if (updater.shared->poisoned()) {
    return std::unexpected(AppError::other("updater state poisoned"));
  }
  if (!applied) return std::unexpected(applied.error());

  if (auto saved = save_settings(record); !saved) return std::unexpected(saved.error());

  if (auto hub = app.state().try_get<voice::VoiceHub>()) {
    const bool relay_before = previous ? previous->use_relay : false;
    if (relay_before != record.use_relay && hub->session_active.load()) {
      (void)hub->control.send(voice::VoiceControl::SignedIn);
    }
  }
  KRVN_INFO(kTarget, "settings saved: {}", settings_debug(record));
  return record;
}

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
