// How a saved settings record reaches the game-client updater: the install folder, the game
// language and the optional overlays, each applied now, refused, or (overlays) deferred until
// the game exits.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "updater/handle.hpp"

namespace krvn::commands {

Result<void> set_install_dir(const updater::Updater& updater, updater::UpdaterShared& shared,
                             const std::filesystem::path& folder);
// True when a switch was started.
Result<bool> set_game_language(const updater::Updater& updater, updater::UpdaterShared& shared,
                               const std::string& code);
Result<bool> set_optional_overlays(const updater::Updater& updater,
                                   updater::UpdaterShared& shared, std::vector<std::string> wanted);
updater::UpdateState switch_resting_state(const updater::UpdaterShared& shared);
// The deferred list when one waits, else the list in force; empty when poisoned.
std::vector<std::string> effective_optional_overlays(const updater::Updater& updater);

}  // namespace krvn::commands
