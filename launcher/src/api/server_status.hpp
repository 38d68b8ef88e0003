// The server status call, the mock's status and the status as the page's event value.
#pragma once

#include <cstdint>
#include <optional>

#include "api/status.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn::api {

struct ApiClient;

// The relay the mock announces: none when MOCK_RELAY, trimmed, is exactly "null", "off" or
// "0"; otherwise "NL" on the built-in relay host.
std::optional<RelayInfo> mock_relay();

// The mock status at a wall-clock second (seconds since 1970).
ServerStatus mock_server_status(std::uint64_t unix_seconds);

// GET "/server/status" (no Authorization) or the mock. Errors of the call come back unchanged;
// an answer that is not a status is Other "bad response: ...".
runtime::Task<Result<ServerStatus>> api_server_status(const ApiClient& client);

// The members "launcher" and "relay" of the in-memory status value (the "server://status"
// event); null when absent.
void write_launcher_policy_entry(common::Json& object, const std::optional<LauncherPolicy>& policy);
void write_relay_info_entry(common::Json& object, const std::optional<RelayInfo>& relay);

// The status as the event's JSON value; its members, like every object's in common::Json, come
// out sorted by name.
common::Json server_status_event_json(const ServerStatus& status);

}  // namespace krvn::api
