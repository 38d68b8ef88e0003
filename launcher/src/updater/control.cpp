/*
 * Turns pause, resume and cancel requests into changes of the shared update state, and starts a
 * wanted switch after a manifest check. Each request checks the state under the status lock and
 * gets an invalid-state error when it does not fit. Pause and cancel of a running job share one
 * path and differ only in the reason they leave for it.
 */
#include "updater/control.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "updater/download_phase.hpp"
#include "updater/plan.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kControlTarget = "krvn_launcher_lib::updater";
using Kind = UpdateState::Kind;

}  // namespace

runtime::Task<Result<void>> stop_job(Updater updater, StopReason reason) {
  std::optional<JobHandle> job;
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    UpdaterShared& shared = **guard;
    if (shared.state.kind != Kind::Downloading && shared.state.kind != Kind::Verifying) {
      co_return std::unexpected(
          AppError::invalid_state(fmt::format("nothing to stop in {}", shared.state.debug())));
    }
    // The reason is in place before the signal fires, so it is there for whatever the signal
    // wakes.
    shared.stop_reason = reason;
    if (shared.cancel) shared.cancel->set();
    // Moving the handle out leaves none behind, so one caller alone waits on it.
    job = std::exchange(shared.job, std::nullopt);
  }
  // The guard's scope has ended: the status lock is not held across this wait.
  if (job && *job) co_await (*job)->wait();
  co_return Result<void>();
}

runtime::Task<Result<void>> pause_update(Updater updater) {
  co_return co_await stop_job(std::move(updater), StopReason::Pause);
}

runtime::Task<Result<void>> resume_update(Updater updater) {
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    if ((*guard)->state.kind != Kind::Paused) {
      co_return std::unexpected(
          AppError::invalid_state(fmt::format("not paused: {}", (*guard)->state.debug())));
    }
  }
  co_return co_await start_download(std::move(updater));
}

runtime::Task<Result<void>> cancel_update(Updater updater) {
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    // A paused update is put to rest here directly, since stop_job accepts only Downloading and
    // Verifying.
    if ((*guard)->state.kind == Kind::Paused) {
      set_update_state(updater, **guard, resting_state(**guard));
      co_return Result<void>();
    }
  }
  co_return co_await stop_job(std::move(updater), StopReason::Cancel);
}

runtime::Task<Result<UpdateStatus>> check_and_autostart(Updater updater) {
  auto wanted = co_await refresh_manifest(updater);
  if (!wanted) co_return std::unexpected(wanted.error());
  if (*wanted) {
    KRVN_INFO(kControlTarget, "game language: switching to {} automatically",
              current_game_language(updater));
    // A failed start is only logged; the caller still gets the status, read after the attempt.
    if (auto started = co_await start_download(updater); !started) {
      KRVN_WARN(kControlTarget, "game language: auto-start failed: {}", started.error().display());
    }
  }
  co_return update_status(*updater.shared);
}

void spawn_recheck(const Updater& updater) {
  // The task captures its own clone, as the caller's reference may end before it runs.
  runtime::spawn("recheck", [updater = clone_updater(updater)]() -> runtime::Task<void> {
    auto checked = co_await check_and_autostart(updater);
    if (!checked) KRVN_WARN(kControlTarget, "game language: check failed: {}", checked.error().display());
  });
}

}  // namespace krvn::updater
