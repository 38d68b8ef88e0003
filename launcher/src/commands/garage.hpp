// The signed-in player's garage (`get_vehicles`): GET /me/vehicles passed to the page as the
// server sent it, or the offline mock's sample garage.
#pragma once

#include <cstdint>
#include <string>

#include "api/client.hpp"
#include "api/stats.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "session/store.hpp"

namespace krvn {
struct AppState;
}

namespace krvn::commands {

// The fourteen sample vehicles of the mock for the account `dbid`, with their tallies.
api::VehiclesResponse mock_garage(std::uint64_t dbid);

runtime::Task<Result<api::VehiclesResponse>> get_vehicles(AppState& state,
                                                          session::SessionStore& store);

}  // namespace krvn::commands
