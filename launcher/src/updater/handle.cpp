/*
 * Guards the updater's record with a mutex that stays unusable once a holder leaves by an
 * exception, and turns state changes into log lines, wake-ups and events. Readers take the guard,
 * copy what they need and let go. set_update_state takes no lock itself, so its caller must
 * already hold the guard whose record it passes in.
 */
#include "updater/handle.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/text.hpp"
#include "logging/logging.hpp"
#include "platform/processes.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kHandleTarget = "krvn_launcher_lib::updater";

}  // namespace

SharedStatus::Guard::Guard(SharedStatus* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

SharedStatus::Guard::~Guard() {
  // The count is compared with the one from construction, so a guard taken while another exception
  // is already unwinding does not poison the lock by ending normally. The mutex is still held
  // here, as members are destroyed after this body; a moved-from guard owns no lock and is
  // skipped.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
}

Result<SharedStatus::Guard> SharedStatus::lock() {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(AppError::other("updater state poisoned"));
  return Guard(this, std::move(lock));
}

Updater make_updater(std::shared_ptr<EventSink> events, api::ApiClient api, UpdaterShared shared,
                     std::uint64_t rate_bps) {
  return {
      .events = std::move(events),
      .api = std::move(api),
      .shared = std::make_shared<SharedStatus>(std::move(shared)),
      .progress = std::make_shared<UpdateProgress>(),
      .limiter = std::make_shared<BandwidthLimiter>(rate_bps),
      .idle_signal = std::make_shared<RefreshSignal>(),
      .hooks = std::make_shared<JobHooks>(),
  };
}

Result<SharedStatus::Guard> lock_update_status(SharedStatus& shared) { return shared.lock(); }

UpdateState current_update_state(SharedStatus& shared) {
  auto guard = shared.lock();
  if (!guard) return UpdateState::error("poisoned");
  return (*guard)->state;
}

std::filesystem::path updater_install_dir(SharedStatus& shared) {
  auto guard = shared.lock();
  if (!guard) return {};
  return (*guard)->install_dir;
}

void set_update_state(const Updater& updater, UpdaterShared& shared, UpdateState next) {
  if (!(next == shared.state)) {
    KRVN_INFO(kHandleTarget, "updater: {} → {}", shared.state.debug(), next.debug());
    // Compares old and new state, so it must run before the assignment below. Downloading to
    // Verifying wakes nobody if both are busy. Clearing the flag gives one wake per registered
    // waiter.
    if (shared.idle_waiter && shared.state.busy() && !next.busy()) {
      shared.idle_waiter = false;
      if (updater.idle_signal) updater.idle_signal->wake();
    }
    shared.state = next;
  }
  common::OrderedJson payload;
  try {
    payload = common::OrderedJson(next.to_json());
  } catch (const std::exception& e) {
    // Caught here because an exception leaving through the caller's guard would poison the lock;
    // the new state stays, only the event is lost.
    KRVN_WARN(kHandleTarget, "cannot serialize {}: {}", "update://state", e.what());
    return;
  }
  if (updater.events) updater.events->emit("update://state", payload);
}

UpdateState resting_state(const UpdaterShared& shared) {
  if (!shared.index.version) return UpdateState::of(UpdateState::Kind::NotInstalled);
  // Pending files without an effective manifest fall through to Ready, since there is no version
  // to offer.
  if (!shared.pending.empty() && shared.effective) {
    return UpdateState::available(shared.effective->version);
  }
  return UpdateState::of(UpdateState::Kind::Ready);
}

std::string list_form(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::debug_quoted(ids[i]);
  }
  return out + "]";
}

std::vector<std::uint32_t> running_game(const Updater& updater, const std::filesystem::path& dir) {
  if (updater.hooks && updater.hooks->find_running_game) return updater.hooks->find_running_game(dir);
  return platform::find_running_game(dir);
}

}  // namespace krvn::updater
