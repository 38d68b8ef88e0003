// The exit handling: the voice engine is cancelled, its bridge files removed and its threads
// joined within bounded waits, so a session or thread that hangs cannot hold the exit up.
#pragma once

#include <chrono>

#include "shell/app.hpp"
#include "voice/audio_threads.hpp"

namespace krvn {

struct ExitTimings {
  std::chrono::milliseconds session_wait{800};
  std::chrono::milliseconds session_step{20};
  std::chrono::milliseconds join_wait{1500};
  std::chrono::milliseconds join_step{10};
};

// Shuts the voice engine down; does nothing once its main cancel signal is set, so a second
// call returns at once. A thread still running at the join deadline is detached.
void shutdown_voice(voice::VoiceHub& hub, const ExitTimings& timings = {});

// Reacts to the exit event only.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

}  // namespace krvn
