// The settings screen's two commands.
#pragma once

#include <string>

#include "core/settings.hpp"
#include "core/error.hpp"
#include "shell/app.hpp"
#include "session/state.hpp"

namespace krvn::commands {

// The stored record (defaults when none is stored), or the store's Io error.
Result<Settings> get_settings();

// Normalises `argument`, applies it to the running launcher, saves it and answers the record
// as saved.
Result<Settings> set_settings(const shell::AppHandle& app, AppState& state, Settings argument);

// Settings { install_dir: "...", language: "auto", ... }, the form of the "settings saved" line.
std::string settings_debug(const Settings& settings);

}  // namespace krvn::commands
