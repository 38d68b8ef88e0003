// The background watch task and the game-log check as the start-up hook starts them. Their
// bodies arrive with the game launch and monitoring subsystem; until then the watch task only
// keeps its rhythm (timer or early wake-up) and the check only marks its time.
#pragma once

#include <chrono>

#include "core/refresh_signal.hpp"
#include "shell/app.hpp"

namespace krvn {

inline constexpr std::chrono::seconds kWatchInterval{300};
inline constexpr std::chrono::seconds kMinRefreshGap{60};

// Started once; the task ends when the application has ended.
void start_watch_loop(shell::AppHandle app, RefreshSignal signal);

// Runs the game-log check `delay` from now on the runtime; never fails.
void spawn_game_log_check(shell::AppHandle app, std::chrono::seconds delay);

}  // namespace krvn
