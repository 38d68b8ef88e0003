// The page's status line: the server status (an offline one when it cannot be had) and the
// ping to the game's login address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/ping.hpp"
#include "api/status.hpp"
#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "session/state.hpp"

namespace krvn::commands {

// The status, or the offline status after a failure (logged at debug level). Never fails.
runtime::Task<api::ServerStatus> current_status(AppState& state);

// The command: the status in its JSON form, members in declared order.
runtime::Task<Result<common::OrderedJson>> fetch_status(AppState& state);

// Milliseconds to the chosen game address (or the configured host and port), none when no
// connection could be made within `bound`; fails only when the settings cannot be loaded.
runtime::Task<Result<std::optional<std::uint32_t>>> ping_game(
    AppState& state, std::chrono::milliseconds bound = api::kPingTimeout);

// The command: a number, or null.
runtime::Task<Result<common::OrderedJson>> measure_ping(AppState& state);

}  // namespace krvn::commands
