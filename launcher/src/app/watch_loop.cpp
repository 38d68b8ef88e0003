/*
 * Runs the background watch: a coroutine that sleeps until its deadline, a refresh ring or the
 * updater's idle ring, then runs a tick and plans the next. A tick fetches the server status,
 * passes it to the page and decides from the published client record, the updater's view and
 * WatchMemory whether to check the client, defer or skip; the launcher check is decided apart from
 * that. WatchMemory belongs to the loop and carries what was seen and announced between ticks. The
 * loop holds the application weakly while asleep and strongly while working, and ends once the
 * application or its state is gone.
 */
#include "app/watch_loop.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "app/tray.hpp"
#include "api/server_status.hpp"
#include "session/server_status.hpp"
#include "core/context.hpp"
#include "session/state.hpp"
#include "game/client_check.hpp"
#include "logging/logging.hpp"
#include "platform/random.hpp"
#include "updater/handle.hpp"

namespace krvn {
namespace {

constexpr std::string_view kWatchLoopTarget = "krvn_launcher_lib::watch";

using game::Clock;
using game::ClientAction;
using game::StatusOutcome;
using game::WatchMemory;
using Kind = updater::UpdateState::Kind;

// Why a wait ended. Refresh may be turned down by the loop; Deadline and Idle go straight to a
// tick.
enum class Wake : std::uint8_t { Deadline, Refresh, Idle };

std::string optional_seconds(const std::optional<std::uint64_t>& seconds) {
  return seconds ? fmt::format("Some({})", *seconds) : std::string("None");
}

// Copies what the decisions need under one lock, so they run without holding it. A status that
// cannot be locked is reported as a busy updater without a manifest.
game::UpdaterView updater_view(const updater::Updater& up, Clock::time_point now) {
  auto guard = updater::lock_update_status(*up.shared);
  if (!guard) return game::UpdaterView{.busy = true, .error = false, .has_manifest = false, .plan_age = {}};
  const updater::UpdaterShared& shared = **guard;
  game::UpdaterView view;
  view.busy = shared.state.busy();
  view.error = shared.state.kind == Kind::Error;
  view.has_manifest = shared.manifest.has_value();
  // The caller took `now` before the lock, so a plan may carry a later stamp; its age is then zero
  // instead of negative.
  if (shared.last_plan) view.plan_age = *shared.last_plan <= now ? now - *shared.last_plan : Clock::duration{0};
  return view;
}

void ask_for_idle_wakeup(const updater::Updater& up) {
  auto guard = updater::lock_update_status(*up.shared);
  if (!guard) return;
  // The tick saw the updater busy under an earlier lock; if it has gone idle since, nothing
  // would ring any more, so the wake-up is due now.
  if ((*guard)->state.busy()) {
    (*guard)->idle_waiter = true;
  } else if (up.idle_signal) {
    up.idle_signal->wake();
  }
}

// In the UpdateAvailable state the text is the offered version; other states offer nothing.
std::optional<std::string> offered_version(const updater::Updater& up) {
  const auto state = updater::current_update_state(*up.shared);
  if (state.kind != Kind::UpdateAvailable) return std::nullopt;
  return state.text;
}

// A notice waits in memory until the main window has focus. It is tried right after a check and
// again on each refresh wake-up, which gaining focus triggers.
void flush_available_notice(WatchMemory& memory, const shell::AppHandle& app,
                            const updater::Updater& up) {
  if (!memory.pending_notice) return;
  const bool focused = main_window_shown(app).focused;
  if (!focused) return;
  // The version on offer now goes along, since the notice may have waited through several ticks.
  if (auto notice = game::take_available_notice(memory, focused, offered_version(up))) {
    emit_logged(app, "update://available", *notice);
  }
}

// Waits for the deadline, the refresh signal or the updater's idle signal.
runtime::Task<Wake> wait_for_wake(const RefreshSignal& refresh, const RefreshSignal& idle,
                                  Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // Stored wake-ups first; the waits below consume none, so a race never swallows one.
    if (refresh.try_take()) co_return Wake::Refresh;
    if (idle.try_take()) co_return Wake::Idle;
    const auto now = Clock::now();
    if (deadline <= now) co_return Wake::Deadline;
    const Clock::duration left = deadline - now;
    // Whichever wait ends first cancels the other; the next round then takes the stored wake-up or
    // finds the deadline passed.
    co_await (refresh.wait_rung(left) || idle.wait_rung(left));
  }
}

// Strong references for the length of one tick. The options pointer is borrowed from the shared
// pointer in watch_loop's frame, which outlives the tick.
struct TickContext {
  shell::AppHandle app;
  std::shared_ptr<AppState> state;
  const WatchOptions* options = nullptr;
};

runtime::Task<void> run_client_check(const TickContext& tick, WatchMemory& memory,
                                     const std::optional<common::Json>& published) {
  updater::Updater up = updater::clone_updater(*tick.state->updater);
  auto checked = co_await game::background_client_check(up);
  if (!checked) {
    KRVN_WARN(kWatchLoopTarget, "watch: client check: {}", checked.error().display());
    co_return;
  }
  switch (checked->kind) {
    case game::ClientCheckResult::Kind::Deferred:
      KRVN_INFO(kWatchLoopTarget, "watch: client check deferred until the updater is idle");
      co_return;
    case game::ClientCheckResult::Kind::FetchFailed:
      co_return;
    case game::ClientCheckResult::Kind::Planned:
      break;
  }
  // Reached only with a finished plan. After an error, a deferral or a failed fetch last_client
  // keeps its old value, so the next tick compares against that again.
  memory.last_client = published;
  if (!checked->offer) co_return;
  const auto& [version, bytes] = *checked->offer;
  // A version is announced once, even if the published record has changed around it.
  if (memory.last_announced == version) co_return;
  KRVN_INFO(kWatchLoopTarget, "watch: client {} available ({} bytes)", version, bytes);
  memory.last_announced = version;
  // Stored before the flush, so that an unfocused window leaves it pending for a later one.
  memory.pending_notice = common::Json{{"version", version}, {"size", bytes}};
  flush_available_notice(memory, tick.app, up);
}

// update_required only enriches the warning; it does not change the check.
runtime::Task<void> run_launcher_check(const TickContext& tick, bool update_required) {
  commands::LauncherUpdateSettings settings = tick.options->launcher;
  auto checked = co_await commands::fetch_launcher_update(tick.app, settings);
  if (!checked) {
    KRVN_WARN(kWatchLoopTarget, "watch: launcher update check failed (update required: {}): {}",
              update_required, checked.error().display());
    co_return;
  }
  emit_logged(tick.app, commands::kLauncherInfoEvent, common::Json(common::to_json(*checked)));
}

runtime::Task<StatusOutcome> run_tick(const TickContext& tick, WatchMemory& memory) {
  // Counted before the request, so a first tick that fails is still the first one.
  const bool first = memory.ticks == 0;
  ++memory.ticks;
  const game::WatchTimings& timings = tick.options->timings;

  auto status = co_await session::server_status(*tick.state);
  if (!status) {
    if (const auto* limited = status.error().get_if<AppError::RateLimited>()) {
      KRVN_INFO(kWatchLoopTarget, "watch: server status rate limited, retry after {} s",
                optional_seconds(limited->retry_after));
      co_return StatusOutcome{StatusOutcome::Kind::RateLimited, limited->retry_after};
    }
    KRVN_WARN(kWatchLoopTarget, "watch: server status unavailable: {}", status.error().display());
    co_return StatusOutcome{StatusOutcome::Kind::Failed, std::nullopt};
  }
  // Goes out ahead of the decisions, so the page gets the status on the baseline tick too.
  emit_logged(tick.app, "server://status", api::server_status_event_json(*status));

  const auto now = Clock::now();
  const std::string running = tick.app.package_version();
  const game::UpdaterView view = updater_view(*tick.state->updater, now);
  std::optional<game::LauncherSnapshot> last_check;
  if (auto mark = commands::last_launcher_check(tick.app)) {
    last_check = game::LauncherSnapshot{mark->policy, mark->at};
  }
  const auto& policy = status->launcher;
  const bool newer = game::policy_newer(policy, running);
  const bool must_update =
      commands::below_min_version(running, policy ? policy->min_version : std::nullopt);
  // The policy is read only behind `newer`, which relies on policy_newer being false when there is
  // no policy.
  const bool update_required = must_update || (newer && policy->mandatory);

  // The first tick just records the published client as the baseline and checks nothing. If that
  // tick got no status, no baseline is taken later, and the second tick compares with the initial
  // last_client.
  if (first && !memory.baseline_taken) {
    memory.baseline_taken = true;
    memory.last_client = status->client;
    co_return StatusOutcome{};
  }

  const bool changed = game::client_changed(status->client, memory.last_client);
  const ClientAction action = game::decide_client_action(view, changed, memory, now, timings);
  // Settled before the client check is awaited, so both decisions rest on the same moment and the
  // same snapshots.
  const bool launcher_due = game::launcher_check_due(policy, newer, last_check, now, timings);

  switch (action) {
    case ClientAction::Skip:
      break;
    case ClientAction::Defer:
      KRVN_INFO(kWatchLoopTarget, "watch: client changed, check deferred until the updater is idle");
      ask_for_idle_wakeup(*tick.state->updater);
      break;
    case ClientAction::Retry:
      // Stamped before the check runs, so an attempt that fails counts as a retry too.
      memory.last_retry_check = now;
      [[fallthrough]];
    case ClientAction::Check:
      co_await run_client_check(tick, memory, status->client);
      break;
  }
  if (launcher_due) co_await run_launcher_check(tick, update_required);
  // Failed client or launcher checks are only logged; the outcome that sets the next delay
  // reflects the status request alone.
  co_return StatusOutcome{};
}

runtime::Task<void> watch_loop(std::weak_ptr<shell::AppCore> weak, RefreshSignal refresh,
                               WatchMemory memory, std::shared_ptr<const WatchOptions> options) {
  // Already due, so the first tick starts without waiting.
  auto deadline = Clock::now();
  std::optional<Clock::time_point> last_tick_start;
  while (true) {
    // Held through its own pointer, so the signal stays valid for the wait after the application
    // and its state are released.
    std::shared_ptr<RefreshSignal> idle;
    {
      auto core = weak.lock();
      if (!core) co_return;
      auto state = shell::AppHandle(core).state().try_get<AppState>();
      if (!state) co_return;
      idle = state->updater->idle_signal;
    }
    // No strong reference across the wait: a sleeping watch never keeps the application.
    const Wake wake = co_await wait_for_wake(refresh, *idle, deadline);

    auto core = weak.lock();
    if (!core) co_return;
    TickContext tick{shell::AppHandle(core), nullptr, options.get()};
    if (!tick.app.post([] {})) co_return;  // the application has ended
    tick.state = tick.app.state().try_get<AppState>();
    if (!tick.state) co_return;

    // A refresh first delivers a waiting notice, then may be refused a tick. `continue` leaves the
    // deadline as it was, so a refused refresh does not postpone the planned tick.
    if (wake == Wake::Refresh) {
      flush_available_notice(memory, tick.app, *tick.state->updater);
      if (!game::refresh_starts_tick(last_tick_start, Clock::now(), options->timings)) continue;
    }
    // Taken before the tick, so refreshes are measured from its start, not its end.
    last_tick_start = Clock::now();
    const StatusOutcome outcome = co_await run_tick(tick, memory);

    const bool shown = main_window_shown(tick.app).shown;
    const std::uint64_t random = options->random ? options->random() : platform::random_u64();
    const auto delay = game::next_delay(memory, outcome, shown, random, options->timings);
    KRVN_DEBUG(kWatchLoopTarget, "watch: {}, next in {}s", outcome.debug(),
               std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    // Counted from the end of the tick: one that starts at 0 s, takes 20 s and gets a delay of 300
    // s is followed by the next at 320 s.
    deadline = Clock::now() + delay;
  }
}

}  // namespace

// Captures the application weakly, so the task does not keep it alive. watch_loop takes its
// parameters by value, so its frame does not depend on the lambda's captures.
void start_watch_loop(shell::AppHandle app, RefreshSignal signal, WatchOptions options) {
  auto shared = std::make_shared<const WatchOptions>(std::move(options));
  runtime::spawn("watch_loop", [weak = std::weak_ptr<shell::AppCore>(app.core()), signal,
                                shared]() { return watch_loop(weak, signal, WatchMemory{}, shared); });
}

// Shown means known to be visible and not known to be minimized: a failed visibility query gives
// hidden, a failed minimized query is passed over, and a failed focus query gives unfocused.
MainWindowView main_window_shown(const shell::AppHandle& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) return {};
  auto visible = window->is_visible();
  if (!visible || !*visible) return {};
  auto minimized = window->is_minimized();
  if (minimized && *minimized) return {};
  auto focused = window->is_focused();
  return MainWindowView{.shown = true, .focused = focused && *focused};
}

// A failed emit is logged at debug level and does not interrupt the tick.
void emit_logged(const shell::AppHandle& app, std::string_view event, const common::Json& payload) {
  if (auto sent = emit_page_event(app, event, payload); !sent) {
    KRVN_DEBUG(kWatchLoopTarget, "emit {}: {}", event, sent.error());
  }
}

}  // namespace krvn
