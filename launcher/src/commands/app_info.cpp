/*
 * Builds the start-up facts the page asks for from build constants, configuration and the API
 * client, and forwards the page's language to the tray.
 */
#include "commands/app_info.hpp"

#include "core/settings.hpp"
#include "build_config.hpp"
#include "common/text.hpp"
#include "core/tray_state.hpp"

namespace krvn::commands {

common::OrderedJson get_app_info(const AppState& state) {
  // An ordered object keeps insertion order, so moving an assignment below changes the order the
  // page receives.
  common::OrderedJson out = common::OrderedJson::object();
  out["version"] = std::string(build::kLauncherVersion);
  out["mock"] = state.config.mock;
  out["mock_cdn"] = state.config.mock_cdn;
  out["api_base"] = state.api.api_base;
  out["game_host"] = common::lossy_utf8(state.config.game_host);
  out["game_port"] = state.config.game_port;
  out["default_install_dir"] = common::lossy_utf8(default_install_dir().string());
  return out;
}

void app_set_language(const shell::AppHandle& app, std::string_view lang) {
  set_tray_language(app, lang);
}

}  // namespace krvn::commands
