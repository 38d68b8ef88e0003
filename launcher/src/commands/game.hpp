// The page's game commands: launch, play time and the install folder.
#pragma once

#include "commands/table.hpp"

namespace krvn::commands {

// launch_game, pick_install_dir.
std::span<const AsyncCommand> game_commands();

Answer get_play_time(const shell::Invocation& call);
Answer inspect_install_dir(const shell::Invocation& call);
Answer open_install_dir(const shell::Invocation& call);

}  // namespace krvn::commands
