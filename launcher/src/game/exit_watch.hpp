// Following one started game to its end, and the game-log check that runs after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "core/cancel_signal.hpp"
#include "game/log_parser.hpp"
#include "shell/app.hpp"
#include "updater/handle.hpp"

namespace krvn::platform {
class ChildProcess;
class WaitCancel;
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

// One game the launcher follows. Its wait ends early, and its watch closes nothing, once the
// launcher lets go of it at exit.
struct FollowedGame {
  FollowedGame(std::shared_ptr<CancelSignal> launch_cancel, std::filesystem::path install_dir);
  ~FollowedGame();
  std::unique_ptr<platform::WaitCancel> wait_cancel;
  std::shared_ptr<CancelSignal> launch_cancel;
  std::filesystem::path install_dir;
  std::atomic<bool> let_go{false};
  // Held by the exit as it lets go and by the watch around its settings write.
  std::mutex writing;
};

// The games followed by this process, registered as shared state; its exit lets go of them.
class FollowedGames {
 public:
  // A new followed game; one that arrives after the exit began is let go of at once.
  std::shared_ptr<FollowedGame> add(std::shared_ptr<CancelSignal> launch_cancel,
                                    const std::filesystem::path& install_dir);
  // For the exit: every watch stops waiting and writes nothing more, presence ends and the
  // auto-login files go; the games themselves run on.
  void let_go_of_all();

 private:
  std::mutex mutex_;
  bool exiting_ = false;
  std::vector<std::weak_ptr<FollowedGame>> games_;
};

// The followed game for a watch: registered with the application's FollowedGames when it has
// one.
std::shared_ptr<FollowedGame> follow_game(const shell::AppHandle& app,
                                          std::shared_ptr<CancelSignal> launch_cancel,
                                          const std::filesystem::path& install_dir);

struct ExitWatch {
  std::shared_ptr<platform::ChildProcess> process;
  std::shared_ptr<FollowedGame> followed;  // its launch_cancel ends presence with the run
  updater::Updater updater;
  bool vulkan = false;
  std::optional<std::string> login;  // saved at launch
  shell::AppHandle app;
  std::optional<shell::Window> window;
  GameTimings timings;
  // A game found running at start-up, started by a launcher that has since ended: when it
  // began and under which login are unknown, so its end books no play time, gives the log
  // check no exit facts, reports no Vulkan failure and leaves the window as it is.
  bool found_running = false;
  // Wall time just before the game was started: a log untouched since then holds no session
  // of this run.
  std::filesystem::file_time_type started_at{};
};

void spawn_exit_watch(ExitWatch watch);

// "game exited: Ok(Some(0)) after 61s".
std::string exit_log_line(const std::expected<std::int32_t, std::string>& outcome,
                          std::uint64_t run_seconds);

// The key of the session a run wrote: the newest session of "python.log" when the log was
// written since `started_at`; nothing otherwise.
std::optional<std::string> run_session_key(const std::filesystem::path& install_dir,
                                           std::filesystem::file_time_type started_at);

// A stored play-time value: a non-negative integer, anything else counts as 0.
std::uint64_t stored_seconds(const std::optional<common::Json>& value);

// Runs the game-log check `delay` from now; runs never overlap.
void spawn_game_log_check(shell::AppHandle app, std::chrono::milliseconds delay,
                          std::optional<ExitFacts> facts);

}  // namespace krvn::game
