// The tray icon's shared record and the setters that keep its language and update flags in
// step. Building the icon and answering its events is the app's; commands only set these.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/sync.hpp"
#include "core/tray_texts.hpp"

namespace krvn::shell {
class AppHandle;
class Tray;
}  // namespace krvn::shell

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

// Sets the tooltip from the flags and the language. The change is posted to the main thread
// and never awaited: callers may hold the updater's status lock.
void refresh_tray_tooltip(TrayState& tray);

// Sets the launcher update flag (when a tray exists) and refreshes the tooltip on a change.
void set_launcher_update_flag(const shell::AppHandle& app, bool available);

// Stores the tray language for a page language and relabels the menu on a change.
void set_tray_language(const shell::AppHandle& app, std::string_view lang);

}  // namespace krvn
