/*
 * Runs a background task that wakes on a signal or after kWatchInterval and writes a debug line,
 * and forwards the game log check to the game module.
 */
#include "app/background_stub.hpp"

#include "game/exit_watch.hpp"
#include "logging/logging.hpp"
#include "core/runtime.hpp"

namespace krvn {
namespace {

constexpr std::string_view kWatchTarget = "krvn_launcher_lib::watch";

// Tasks keep only a weak reference, so a pending timer never keeps an ended application alive.
using WeakApp = std::weak_ptr<shell::AppCore>;

bool alive(const WeakApp& weak) {
  // The empty post is a probe: the loop goes on only while the application exists and still
  // accepts work.
  auto core = weak.lock();
  return core && shell::AppHandle(core).post([] {});
}

}  // namespace

void start_watch_loop(shell::AppHandle app, RefreshSignal signal) {
  runtime::spawn("watch_loop", [app = WeakApp(app.core()), signal]() -> runtime::Task<void> {
    auto last = std::chrono::steady_clock::now();
    while (alive(app)) {
      const bool woken = co_await signal.wait_for(kWatchInterval);
      // Only signalled wakes are held back; a timed one always goes through. A skipped wake leaves
      // `last` alone, so a burst of signals cannot keep pushing the next round away.
      if (woken && std::chrono::steady_clock::now() - last < kMinRefreshGap) continue;
      last = std::chrono::steady_clock::now();
      KRVN_DEBUG(kWatchTarget, "watch: checks not available yet");
    }
  });
}

void spawn_game_log_check(shell::AppHandle app, std::chrono::seconds delay) {
  game::spawn_game_log_check(std::move(app), delay, std::nullopt);
}

}  // namespace krvn
