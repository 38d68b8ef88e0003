// The exit handling: the followed games are let go of and the voice engine takes its one exit
// road, so neither a running game nor a session or thread that hangs can hold the exit up.
#pragma once

#include "shell/app.hpp"

namespace krvn {

// Reacts to the exit event only: the followed games, then the voice engine's shutdown.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

}  // namespace krvn
