// The background watch: one task for the life of the application that keeps the server
// status, the game client's plan and the launcher policy fresh and tells the page.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "commands/launcher_update.hpp"
#include "common/record.hpp"
#include "core/refresh_signal.hpp"
#include "game/watch_rules.hpp"
#include "shell/app.hpp"

namespace krvn {

struct WatchOptions {
  game::WatchTimings timings;
  // The jitter's random source; empty: the system's.
  std::function<std::uint64_t()> random;
  // Where the launcher check looks for the bootstrap.
  commands::LauncherUpdateSettings launcher;
};

// Started once by the start-up hook; ends once the application has ended.
void start_watch_loop(shell::AppHandle app, RefreshSignal signal, WatchOptions options = {});

struct MainWindowView {
  bool shown = false;    // exists, visible and not minimised
  bool focused = false;  // shown and focused
};
MainWindowView main_window_shown(const shell::AppHandle& app);

// Emits `payload` (members in name order); a failure is a debug line.
void emit_logged(const shell::AppHandle& app, std::string_view event, const common::Json& payload);

}  // namespace krvn
