// The three values the launcher remembers from the last good server status: the login address,
// the launcher policy and the relay. A failed status never touches them.
#pragma once

#include <optional>
#include <string>

#include "api/status.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn {
struct AppState;
}

namespace krvn::session {

// The server status of `state`'s API client; a good status is remembered in `state` before it
// is returned. Errors of the call come back unchanged.
runtime::Task<Result<api::ServerStatus>> server_status(AppState& state);

// Stores what a good status says: the login address only when it has one, the policy and the
// relay as they are (none clears them). A poisoned value is skipped.
void remember_status(AppState& state, const api::ServerStatus& status);

// Copies of the remembered values; none when absent or poisoned.
std::optional<std::string> cached_login_address(const AppState& state);
std::optional<api::RelayInfo> cached_relay_info(const AppState& state);
std::optional<api::LauncherPolicy> cached_launcher_policy(const AppState& state);

// What the page sees while the status cannot be had: offline, with the remembered address and
// relay.
api::ServerStatus offline_status(const AppState& state);

}  // namespace krvn::session
