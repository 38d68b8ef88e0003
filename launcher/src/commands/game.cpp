/*
 * Adapts the page's game commands to the game module. The two asynchronous ones, launch and folder
 * picking, are listed in kGameCommands; the others are plain functions that answer at once. Each
 * takes what it needs from the call and converts the module's result into an Answer.
 */
#include "commands/game.hpp"

#include "game/install_dir.hpp"
#include "game/launch.hpp"
#include "updater/handle.hpp"

namespace krvn::commands {
namespace {

runtime::Task<Answer> run_launch(shell::Invocation& call) {
  auto state = call.app.state().try_get<AppState>();
  co_return answer(co_await game::launch_game(call.app, state));
}

runtime::Task<Answer> run_pick(shell::Invocation& call) {
  const auto up = updater::clone_updater(*state_of(call).updater);
  auto picked = co_await game::pick_install_dir(call.app, up);
  if (!picked) co_return fail(picked.error());
  // Three outcomes reach the page: an error, JSON null when the pick succeeded without a folder,
  // or the folder itself.
  if (!*picked) co_return common::OrderedJson(nullptr);
  co_return common::OrderedJson(**picked);
}

constexpr AsyncCommand kGameCommands[] = {
    {"launch_game", &run_launch},
    {"pick_install_dir", &run_pick},
};

}  // namespace

std::span<const AsyncCommand> game_commands() { return kGameCommands; }

Answer get_play_time(const shell::Invocation& call) { return game::get_play_time(call.app); }

Answer inspect_install_dir(const shell::Invocation& call) {
  return common::to_json(game::inspect_install_dir(arg_of<std::string>(call, "path")));
}

Answer open_install_dir(const shell::Invocation& call) {
  return answer(game::open_install_dir(call.app, *state_of(call).updater));
}

}  // namespace krvn::commands
