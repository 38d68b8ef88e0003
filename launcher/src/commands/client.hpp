// The game client's status record for the page.
#pragma once

#include "commands/table.hpp"

namespace krvn::commands {

// The record of the client's state, versions, sizes, languages and overlays.
Answer get_client_info(AppState& state);

}  // namespace krvn::commands
