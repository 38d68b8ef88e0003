/*
 * Checks in the background whether the game client needs an update. It passes the busy test,
 * fetches the manifest, hands it to the planner, then reads the planner's outcome back from the
 * updater's shared state. The status lock is taken afresh for each look at that state and released
 * before each suspension, so anything read under an earlier lock may be stale.
 */
#include "game/client_check.hpp"

#include "api/client_manifest.hpp"
#include "api/manifest.hpp"
#include "logging/logging.hpp"
#include "updater/download_phase.hpp"
#include "updater/plan.hpp"

namespace krvn::game {
namespace {

constexpr std::string_view kClientCheckTarget = "krvn_launcher_lib::updater";

using Kind = updater::UpdateState::Kind;

ClientCheckResult deferred() { return ClientCheckResult{ClientCheckResult::Kind::Deferred, {}}; }

}  // namespace

runtime::Task<Result<ClientCheckResult>> background_client_check(updater::Updater updater) {
  {
    auto guard = updater::lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    if ((*guard)->state.busy()) {
      (*guard)->idle_waiter = true;
      co_return deferred();
    }
  }

  auto fetched = co_await api::api_manifest(updater.api);

  if (!fetched) {
    auto guard = updater::lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    // A download or a game may have started while the manifest was on its way.
    if ((*guard)->state.busy()) {
      (*guard)->idle_waiter = true;
      co_return deferred();
    }
    KRVN_WARN(kClientCheckTarget, "background update check failed: {}", fetched.error().display());
    co_return ClientCheckResult{ClientCheckResult::Kind::FetchFailed, {}};
  }
  // A refused manifest is already the state; the check itself went through.
  auto planned = co_await updater::plan_manifest(updater, std::move(*fetched), true);
  // An error in planned is not returned: it leaves switch_wanted false, and the offer below is
  // still read from the shared state.
  if (planned && planned->busy) co_return deferred();
  const bool switch_wanted = planned && planned->switch_wanted;

  ClientCheckResult result;
  {
    auto guard = updater::lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    const updater::UpdaterShared& shared = **guard;
    // With index version "1.4" and state text "1.5" an offer is made; with equal versions there is
    // none. A missing index version counts as different.
    if (shared.state.kind == Kind::UpdateAvailable &&
        (!shared.index.version || *shared.index.version != shared.state.text)) {
      result.offer = std::make_pair(shared.state.text, api::sum_sizes(shared.pending));
    }
  }

  // Runs after the guard's block has closed. A failed start is only logged, so the caller still
  // receives the result.
  if (switch_wanted) {
    KRVN_INFO(kClientCheckTarget, "game language: switching to {} automatically",
              updater::current_game_language(updater));
    if (auto started = co_await updater::start_download(updater); !started) {
      KRVN_WARN(kClientCheckTarget, "game language: auto-start failed: {}", started.error().display());
    }
  }
  co_return result;
}

}  // namespace krvn::game
