// The tray icon's building and events, the updater's event sink, the main window's events and
// the common action that brings the window back. The tray's shared record and its setters are
// in core/tray_state.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_events.hpp"
#include "shell/app.hpp"
#include "updater/handle.hpp"

namespace krvn {

// Builds the icon with the Russian texts and registers TrayState; a failure is logged as
// "tray icon unavailable: {}" and start-up goes on without a tray. `client_update` is the
// client flag at start.
void build_tray(const shell::AppHandle& app, bool client_update);

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);
void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

// Shows, unminimizes and focuses "main" (each failure passed over), then wakes the refresh
// signal when one is registered.
void show_main_window(const shell::AppHandle& app);
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args,
                        std::string cwd);

// Focus wakes the refresh signal; a close request while the game runs only hides the window.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// The updater's event sink: keeps the tray's client update flag in step with "update://state"
// and sends every event the page knows to it; any other name is refused and logged. Emits are
// posted, never awaited.
class AppEmitter final : public updater::EventSink {
 public:
  explicit AppEmitter(shell::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view name, const common::OrderedJson& payload) override;

 private:
  shell::AppHandle app_;
};

}  // namespace krvn
