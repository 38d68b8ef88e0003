/*
 * Connects the page's mod commands to the functions that list, install and remove mods. Each
 * wrapper takes the application state from the call, awaits the work and wraps its result as an
 * Answer; installing also reports progress through page events.
 */
#include "mods/install.hpp"
#include "mods/list.hpp"

#include "core/page_events.hpp"
#include "commands/table.hpp"

namespace krvn::commands {
namespace {

runtime::Task<Answer> run_list(shell::Invocation& call) {
  auto state = call.app.state().try_get<AppState>();
  co_return answer(co_await mods::mods_list(*state));
}

runtime::Task<Answer> run_mod_install(shell::Invocation& call) {
  auto state = call.app.state().try_get<AppState>();
  // The sink owns a copy of the handle, since it is moved into the install. A failed send is
  // dropped and does not stop the install.
  mods::ProgressSink progress = [app = call.app](const mods::ModProgress& at) {
    (void)emit_page_event(app, mods::kProgressEvent, common::to_json(at));
  };
  std::string slug = arg_of<std::string>(call, "slug");
  co_return answer(co_await mods::mod_install(*state, std::move(progress), std::move(slug)));
}

runtime::Task<Answer> run_uninstall(shell::Invocation& call) {
  auto state = call.app.state().try_get<AppState>();
  std::string slug = arg_of<std::string>(call, "slug");
  co_return answer(co_await mods::mod_uninstall(*state, std::move(slug)));
}

constexpr AsyncCommand kModsCommands[] = {
    {"mods_list", &run_list},
    {"mod_install", &run_mod_install},
    {"mod_uninstall", &run_uninstall},
};

}  // namespace

std::span<const AsyncCommand> mods_commands() { return kModsCommands; }

}  // namespace krvn::commands
