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
  // Set by the exit without waiting for anything: a write of the watch checks it first.
  std::atomic<bool> let_go{false};
};

// The games followed by this process, and the gate of the launch's steps that the exit must not
// come after. Registered as shared state; a launch or a start-up follow keeps its own reference,
// so the exit's mark is still seen once the registry has been cleared.
class FollowedGames {
 public:
  // Runs `step` (a short file write or a process start) unless the exit has begun; the exit's
  // start waits for a step under way, so nothing a step writes or starts lands after the exit
  // cleaned up. False when refused.
  template <class F>
  bool unless_exiting(F&& step) {
    std::lock_guard gate(gate_);
    if (exiting_) return false;
    std::forward<F>(step)();
    return true;
  }
  bool exiting() const { return exiting_.load(); }

  // A new followed game; one that arrives after the exit began is let go of at once.
  std::shared_ptr<FollowedGame> add(std::shared_ptr<CancelSignal> launch_cancel,
                                    const std::filesystem::path& install_dir);
  // For the exit: every watch stops waiting and writes nothing more, presence ends and the
  // auto-login files go; the games themselves run on.
  void let_go_of_all();

 private:
  std::mutex gate_;  // held across one step, and by the exit as it marks itself
  std::atomic<bool> exiting_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<FollowedGame>> games_;
};

// The followed game for a watch: registered with `games` when there are any (tests may run
// without).
std::shared_ptr<FollowedGame> follow_game(const std::shared_ptr<FollowedGames>& games,
                                          std::shared_ptr<CancelSignal> launch_cancel,
                                          const std::filesystem::path& install_dir);

// Where "python.log" stood when a game was started: what the run writes lies after it. Found by
// size and identity, not by time stamps, which FAT and exFAT keep to 2 s and a share's clock can
// set behind.
struct LogMark {
  bool existed = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  // The bytes just before `size`: a log the game rewrote in place no longer holds them there.
  std::string tail;
};

LogMark mark_game_log(const std::filesystem::path& install_dir);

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
  // Where the game's log stood just before the game was started.
  LogMark log_mark{};
};

void spawn_exit_watch(ExitWatch watch);

// "game exited: Ok(Some(0)) after 61s".
std::string exit_log_line(const std::expected<std::int32_t, std::string>& outcome,
                          std::uint64_t run_seconds);

// The key of the session a run wrote: the newest session that "python.log" gained after
// `mark` (the whole log when the game replaced or rewrote it); nothing when it gained none.
std::optional<std::string> run_session_key(const std::filesystem::path& install_dir,
                                           const LogMark& mark);

// A stored play-time value: a non-negative integer, anything else counts as 0.
std::uint64_t stored_seconds(const std::optional<common::Json>& value);

// The exit facts of this process's ended runs whose sessions may still wait for a report.
// Whichever check reports a session gives it its run's facts: the run's own check may come
// while the game runs again and leave the session to a later one, or its upload may fail.
// Registered as shared state by the first run or check that needs it.
class HeldExitFacts {
 public:
  // Facts that name no session (the run wrote none) are not kept.
  void keep(ExitFacts facts);
  std::vector<ExitFacts> all() const;
  // Drops those of `seen` whose session no longer waits (gone from the log, reported, nothing
  // to report); facts kept since `seen` was taken stay.
  void settle(const std::vector<ExitFacts>& seen, const std::vector<LogSession>& sessions,
              const std::vector<std::string>& reported);

 private:
  mutable std::mutex mutex_;
  std::vector<ExitFacts> facts_;
};

// Runs the game-log check `delay` from now; runs never overlap. `facts` are held from now on,
// for whichever check comes to their session first.
void spawn_game_log_check(shell::AppHandle app, std::chrono::milliseconds delay,
                          std::optional<ExitFacts> facts);

}  // namespace krvn::game
