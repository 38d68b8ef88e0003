#include "session/authed_call.hpp"

#include "api/client.hpp"
#include "logging/logging.hpp"
#include "shell/state.hpp"
#include "session/state.hpp"

namespace krvn::session {
namespace {

constexpr std::string_view kAuthedCallTarget = "krvn_launcher_lib::commands::auth";

Result<std::string> unauthorized() { return std::unexpected(AppError::unauthorized()); }

// The pair memory holds now: what a concurrent sign-in left there, or nothing after a sign-out.
Result<std::string> current_access(const session::SessionStore& store) {
  auto now = store.cached_tokens();
  if (!now) return unauthorized();
  return std::move(now->access);
}

}  // namespace

Result<AccountServices> account_services(const shell::AppHandle& app) {
  AccountServices services{app.state().try_get<AppState>(),
                           app.state().try_get<session::SessionStore>()};
  if (!services.state) return std::unexpected(AppError::other("application state not available"));
  if (!services.store) return std::unexpected(AppError::other("session store not available"));
  return services;
}

namespace detail {

runtime::Task<Result<api::TokenPair>> session_pair(session::SessionStore& store) {
  auto loaded = co_await store.load_tokens();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(AppError::unauthorized());
  co_return std::move(**loaded);
}

runtime::Task<Result<std::string>> token_after_unauthorized(AppState& state,
                                                            session::SessionStore& store,
                                                            api::TokenPair used) {
  auto guard = co_await state.refresh_lock.lock();
  std::optional<session::Session> now = store.cached_session();
  if (!now) co_return unauthorized();
  // Another call renewed the session while this one waited: either token differs from the
  // pair this call was refused with (a server may hand back the same refresh token).
  if (now->tokens != used) co_return std::move(now->tokens.access);

  KRVN_DEBUG(kAuthedCallTarget, "access token rejected; refreshing");
  auto renewed = co_await api::api_refresh(state.api, used.refresh);
  if (!renewed) {
    if (renewed.error().kind() != AppError::Kind::Unauthorized) {
      // Offline, rate limited or a server fault: the session stays for a later try.
      co_return std::unexpected(std::move(renewed.error()));
    }
    KRVN_INFO(kAuthedCallTarget, "refresh token rejected; session dropped");
    // Announces SignedOut; a credential entry that cannot be deleted is not read back this run.
    (void)co_await store.clear_session();
    co_return unauthorized();
  }

  std::string access = renewed->access;
  const session::Renewal renewal =
      co_await store.renew_tokens(std::move(*renewed), now->generation);
  // Stored or kept in memory only: either way the fresh pair is the session and is used.
  if (renewal != session::Renewal::Superseded) co_return access;
  // Signed out or signed in anew while the refresh was on the wire: the refreshed pair belongs
  // to a session that is gone.
  co_return current_access(store);
}

}  // namespace detail
}  // namespace krvn::session
