// The exit handling: the voice engine's one exit road, so a session or thread that hangs cannot
// hold the exit up.
#pragma once

#include "shell/app.hpp"

namespace krvn {

// Reacts to the exit event only: the voice engine's shutdown.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

}  // namespace krvn
