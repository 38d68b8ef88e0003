// The server status call and the three values the launcher remembers from the last good
// status: the login address, the launcher policy and the relay. A failed status never touches
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/status.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

namespace krvn::api {

// The relay the mock announces: none when MOCK_RELAY, trimmed, is exactly "null", "off" or
// "0"; otherwise "NL" on the built-in relay host.
std::optional<RelayInfo> mock_relay();

// The mock status at a wall-clock second (seconds since 1970).
ServerStatus mock_server_status(std::uint64_t unix_seconds);

// GET "/server/status" (no Authorization) or the mock; a good status is remembered in `state`
// before it is returned. Errors of the call come back unchanged; an answer that is not a
// status is Other "bad response: ...".
runtime::Task<Result<ServerStatus>> api_server_status(AppState& state);

// Stores what a good status says: the login address only when it has one, the policy and the
// relay as they are (none clears them). A poisoned value is skipped.
void remember_status(AppState& state, const ServerStatus& status);

// Copies of the remembered values; none when absent or poisoned.
std::optional<std::string> cached_login_address(const AppState& state);
std::optional<RelayInfo> cached_relay_info(const AppState& state);
std::optional<LauncherPolicy> cached_launcher_policy(const AppState& state);

// What the page sees while the status cannot be had: offline, with the remembered address and
// relay.
ServerStatus offline_status(const AppState& state);

// The members "launcher" and "relay" of the in-memory status value (the "server://status"
// event); null when absent.
void write_launcher_policy_entry(common::Json& object, const std::optional<LauncherPolicy>& policy);
void write_relay_info_entry(common::Json& object, const std::optional<RelayInfo>& relay);

// The status as the event's JSON value; its members, like every object's in common::Json, come
// out sorted by name.
common::Json server_status_event_json(const ServerStatus& status);

}  // namespace krvn::api
