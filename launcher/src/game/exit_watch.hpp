// Following one started game to its end, and the game-log check that runs after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/record.hpp"
#include "core/cancel_signal.hpp"
#include "game/log_parser.hpp"
#include "shell/app.hpp"
#include "updater/handle.hpp"

namespace krvn::platform {
class ChildProcess;
}

namespace krvn::game {

inline constexpr std::uint64_t kCountedRunSeconds = 60;

// How a run is measured and when its log is read. Registered as shared state by tests, so a
// run "lasts" a minute without taking one; the launch uses these defaults when none is.
struct GameTimings {
  // The monotonic clock the run length is taken from; empty: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::milliseconds log_check_after_exit{3000};
};

struct ExitWatch {
  std::shared_ptr<platform::ChildProcess> process;
  std::shared_ptr<CancelSignal> cancel;
  updater::Updater updater;
  bool vulkan = false;
  std::optional<std::string> login;  // saved at launch
  shell::AppHandle app;
  std::optional<shell::Window> window;
  std::filesystem::path install_dir;
  GameTimings timings;
};

void spawn_exit_watch(ExitWatch watch);

// "game exited: Ok(Some(0)) after 61s".
std::string exit_log_line(const std::expected<std::int32_t, std::string>& outcome,
                          std::uint64_t run_seconds);

// A stored play-time value: a non-negative integer, anything else counts as 0.
std::uint64_t stored_seconds(const std::optional<common::Json>& value);

// Runs the game-log check `delay` from now; runs never overlap.
void spawn_game_log_check(shell::AppHandle app, std::chrono::milliseconds delay,
                          std::optional<ExitFacts> facts);

}  // namespace krvn::game
