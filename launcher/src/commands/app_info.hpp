// The page's set-up commands: the application information and the page language for the tray.
#pragma once

#include <string_view>

#include "common/record.hpp"
#include "shell/app.hpp"
#include "session/state.hpp"

namespace krvn::commands {

// version, mock, mock_cdn, api_base, game_host, game_port, default_install_dir, in this order.
common::OrderedJson get_app_info(const AppState& state);

// Relabels the tray for `lang` ("ru", "uk", "pl", "en"; anything else is English). Never fails.
void app_set_language(const shell::AppHandle& app, std::string_view lang);

}  // namespace krvn::commands
