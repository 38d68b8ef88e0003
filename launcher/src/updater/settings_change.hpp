// How a saved settings record reaches the game-client updater: the install folder, the game
// language and the optional overlays, each applied now, refused, or (overlays) deferred until
// the game exits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "updater/handle.hpp"

namespace krvn::updater {

// What the settings read from the disk before the status lock is taken: a folder's index and
// whether a game runs from a folder. A fact of another folder than the locked record needs is
// read again there; none given reads everything on the spot.
struct SettingsDisk {
  std::optional<std::pair<std::filesystem::path, LocalIndex>> index;
  std::optional<std::pair<std::filesystem::path, bool>> game;
  // The files a language or overlay switch would fetch, by the selection's overlay ids, as the
  // record stood at `generation` (busy: none were checked); used only while it still stands.
  struct Switches {
    std::uint64_t generation = 0;
    bool busy = false;
    std::vector<std::pair<std::vector<std::string>, std::vector<api::ManifestFile>>> pending;
  };
  std::optional<Switches> switches;
};

Result<void> set_install_dir(const Updater& updater, UpdaterShared& shared,
                             const std::filesystem::path& folder, SettingsDisk* disk = nullptr);
// True when a switch was started.
Result<bool> set_game_language(const Updater& updater, UpdaterShared& shared,
                               const std::string& code, SettingsDisk* disk = nullptr);
Result<bool> set_optional_overlays(const Updater& updater, UpdaterShared& shared,
                                   std::vector<std::string> wanted,
                                   SettingsDisk* disk = nullptr);
struct UpdaterSettings {
  bool switched = false;            // a switch was started: recheck
  std::optional<AppError> refusal;  // of the language or the overlays
};
// Applies the record's folder, download rate and threads, game language and `overlays` (sorted)
// to the updater: the folder's index, the search for a running game and the check of the files
// a switch would fetch are read first, without the status lock, and the record changes under
// it (read again when the record changed meanwhile). A refused folder is the error and changes
// nothing.
Result<UpdaterSettings> apply_updater_settings(const Updater& updater,
                                               const Settings& record,
                                               std::vector<std::string> overlays);
// What a settings save leaves after the updater took it.
struct SettingsApplied {
  std::optional<AppError> refusal;  // of the language or the overlays
  // Set when the refusal (a busy client, a running game) leaves the rest of the record to
  // save: the language and overlays that stay in force, in place of the record's.
  struct Kept {
    std::string game_language;
    std::vector<std::string> overlays;
  };
  std::optional<Kept> kept;
};
// The settings save's one call: applies the record as apply_updater_settings does and starts
// the recheck a switch needs.
Result<SettingsApplied> apply_settings(const Updater& updater, const Settings& record,
                                       std::vector<std::string> overlays);
UpdateState switch_resting_state(const UpdaterShared& shared);
// The deferred list when one waits, else the list in force; empty when poisoned.
std::vector<std::string> effective_optional_overlays(const Updater& updater);

}  // namespace krvn::updater
