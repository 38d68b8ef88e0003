/*
 * Builds the tray icon and routes tray, window and second-start events to a few shared actions.
 * The menu's open item, a left click and a second start all end in show_main_window, which also
 * wakes the refresh signal. Updater events pass through AppEmitter, which mirrors one of them into
 * the TrayState that build_tray registers. State is looked up at each use, so an event that finds
 * no tray or signal registered passes over it.
 */
#include "app/tray.hpp"

#include "core/context.hpp"
#include "logging/logging.hpp"
#include "core/refresh_signal.hpp"
#include "core/tray_state.hpp"
#include "session/state.hpp"

namespace krvn {
namespace {

constexpr std::string_view kTrayTarget = "krvn_launcher_lib::tray";
constexpr std::string_view kUpdaterTarget = "krvn_launcher_lib::updater";

// AppIndicator may report a missing tray host more than once; say it once.
void log_unavailable(std::atomic<bool>& logged, std::string_view why) {
  if (logged.exchange(true)) return;
  KRVN_WARN(kTrayTarget, "tray icon unavailable: {}", why);
}

void wake_refresh(const shell::AppHandle& app) {
  if (auto signal = app.state().try_get<RefreshSignal>()) signal->wake();
}

}  // namespace

void build_tray(const shell::AppHandle& app, bool client_update) {
  const TrayTexts texts = tray_texts(kTrayStartLanguage);
  shell::TrayConfig config;
  config.id = std::string(kTrayId);
  config.tooltip = std::string(kTrayTooltip);
  config.menu = {
      shell::TrayMenuItem::item(std::string(kTrayOpenItem), std::string(texts.open)),
      shell::TrayMenuItem::separator_line(),
      shell::TrayMenuItem::item(std::string(kTrayQuitItem), std::string(texts.exit)),
  };
  // The left click belongs to on_tray_icon_event, which shows the window; the menu must not open
  // on it.
  config.menu_on_left_click = false;
  config.icon = app.context().window_icon;
  config.on_menu = [app](const std::string& id) { on_tray_menu_event(app, id); };
  config.on_icon = [app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  // Shared by the connection callback and the creation failure below, so only one of them warns.
  // It lives on the heap because the callback outlasts this function.
  auto logged = std::make_shared<std::atomic<bool>>(false);
  config.on_connection_changed = [logged](bool connected) {
    if (!connected) log_unavailable(*logged, "no notification area host");
  };

  auto icon = app.create_tray(std::move(config));
  if (!icon) {
    log_unavailable(*logged, icon.error());
    return;
  }
  auto tray = std::make_shared<TrayState>(std::move(*icon));
  // Flag and tooltip are set before the record is registered, so AppEmitter cannot find it with
  // the starting value still missing.
  tray->client_update.store(client_update);
  refresh_tray_tooltip(*tray);
  app.state().manage<TrayState>(std::move(tray));
}

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == kTrayOpenItem) {
    show_main_window(app);
  } else if (item_id == kTrayQuitItem) {
    app.exit(0);
  }
}

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  // Reacts to the release alone, so a press and release reported separately bring the window up
  // once.
  if (event.kind == shell::TrayIconEvent::Kind::kClick &&
      event.button == shell::MouseButton::kLeft && event.state == shell::ButtonState::kUp) {
    show_main_window(app);
  }
}

void show_main_window(const shell::AppHandle& app) {
  if (auto window = app.get_window(kMainWindow)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  wake_refresh(app);
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> /*args*/,
                        std::string /*cwd*/) {
  show_main_window(app);
}

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != kMainWindow) return;
  const shell::AppHandle app = window.app();
  switch (event.kind) {
    case shell::WindowEvent::Kind::kFocused:
      if (event.focused) wake_refresh(app);
      break;
    case shell::WindowEvent::Kind::kCloseRequested: {
      auto state = app.state().try_get<AppState>();
      // Without the state there is no telling whether the game runs, so the close goes ahead.
      if (!state) break;
      const auto current = updater::current_update_state(*state->updater->shared);
      if (current.kind == updater::UpdateState::Kind::Running) {
        event.prevent_close();
        (void)window.hide();
      }
      break;
    }
    case shell::WindowEvent::Kind::kShownByShell:
      KRVN_WARN(kTrayTarget, "main window shown by the launcher: {}", event.detail);
      break;
    default:
      break;
  }
}

void AppEmitter::emit(std::string_view name, const common::OrderedJson& payload) {
  if (!page_event(name)) {
    (void)emit_page_event(app_, name, payload);
    return;
  }
  if (name == "update://state") {
    // Anything but an object whose "state" is the string "UpdateAvailable" counts as no update, a
    // missing or non-string value included.
    const auto it = payload.is_object() ? payload.find("state") : payload.end();
    const bool available = payload.is_object() && it != payload.end() && it->is_string() &&
                           it->get_ref<const std::string&>() == "UpdateAvailable";
    if (auto tray = app_.state().try_get<TrayState>()) {
      // exchange returns the former flag, so the tooltip is redone only on a change: false to true
      // refreshes it, true to true does not.
      if (tray->client_update.exchange(available) != available) refresh_tray_tooltip(*tray);
    }
  }
  auto sent = emit_page_event(app_, name, payload);
  if (!sent) KRVN_DEBUG(kUpdaterTarget, "emit {}: {}", name, sent.error());
}

}  // namespace krvn
