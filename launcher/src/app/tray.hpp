// The tray icon and its shared record, the updater's event sink, the main window's events and
// the common action that brings the window back.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync.hpp"
#include "shell/app.hpp"
#include "app/tray_texts.hpp"
#include "updater/handle.hpp"

namespace krvn {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayOpenItem = "open";
inline constexpr std::string_view kTrayQuitItem = "quit";

// Registered only when the tray icon was built.
struct TrayState {
  explicit TrayState(std::shared_ptr<shell::Tray> icon) : icon(std::move(icon)) {}

  std::shared_ptr<shell::Tray> icon;
  common::Poisonable<std::string> lang{std::string(kTrayStartLanguage)};
  std::atomic<bool> client_update{false};
  std::atomic<bool> launcher_update{false};
};

// Builds the icon with the Russian texts and registers TrayState; a failure is logged as
// "tray icon unavailable: {}" and start-up goes on without a tray. `client_update` is the
// client flag at start.
void build_tray(const shell::AppHandle& app, bool client_update);

// Sets the tooltip from the flags and the language. The change is posted to the main thread
// and never awaited: callers may hold the updater's status lock.
void refresh_tray_tooltip(TrayState& tray);

// Sets the launcher update flag (when a tray exists) and refreshes the tooltip on a change.
void set_launcher_update_flag(const shell::AppHandle& app, bool available);

// Stores the tray language for a page language and relabels the menu on a change.
void set_tray_language(const shell::AppHandle& app, std::string_view lang);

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
// and sends every event to the page. Emits are posted, never awaited.
class AppEmitter final : public updater::EventSink {
 public:
  explicit AppEmitter(shell::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view name, const common::OrderedJson& payload) override;

 private:
  shell::AppHandle app_;
};

}  // namespace krvn
