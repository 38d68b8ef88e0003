/*
 * Binds the page's two launcher update commands to their bodies. Each wrapper awaits the body with
 * the call's application handle and turns the result into an Answer; the table pairs names with
 * wrappers.
 */
#include "commands/launcher_update.hpp"
#include "commands/table.hpp"

namespace krvn::commands {
namespace {

runtime::Task<Answer> run_launcher_check(shell::Invocation& call) {
  co_return answer(co_await fetch_launcher_update(call.app));
}

runtime::Task<Answer> run_update_install(shell::Invocation& call) {
  co_return answer(co_await install_launcher_update(call.app));
}

constexpr AsyncCommand kLauncherUpdateCommands[] = {
    {"check_launcher_update", &run_launcher_check},
    {"install_launcher_update", &run_update_install},
};

}  // namespace

std::span<const AsyncCommand> launcher_update_commands() { return kLauncherUpdateCommands; }

}  // namespace krvn::commands
