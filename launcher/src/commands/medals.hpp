// The signed-in player's medals and marks of mastery (`get_medals`): GET /me/medals passed to
// the page as read, or the offline mock's sample answer.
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

// The mock's sample answer for the account `dbid`: ten medals, their total, the mastery counts,
// the four levels and the three badge vehicles.
api::MedalsResponse mock_medals(std::uint64_t dbid);

runtime::Task<Result<api::MedalsResponse>> get_medals(AppState& state,
                                                      session::SessionStore& store);

}  // namespace krvn::commands
