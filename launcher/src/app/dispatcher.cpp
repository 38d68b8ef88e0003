/*
 * Turns a call from the page into a command run and a reply. The name is looked up first; a known
 * command has its items checked, its body run and the resulting Answer sent through the call's
 * reply. Synchronous bodies run before invoke_dispatcher returns, the others in a spawned runtime
 * task that owns the call. Both roads check the items before the body, which is what lets bodies
 * take state and arguments out without testing them again, and both turn an escaped exception into
 * an error answer.
 */
#include "app/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "commands/app_info.hpp"
#include "commands/client.hpp"
#include "commands/game.hpp"
#include "commands/table.hpp"
#include "commands/settings.hpp"
#include "core/context.hpp"
#include "core/dispatcher_args.hpp"
#include "core/runtime.hpp"
#include "session/state.hpp"

namespace krvn {
namespace {

using commands::Answer;
using commands::fail;

// Bodies that later parts of the launcher bring.
Answer not_available() { return fail(AppError::other("not available yet")); }

using commands::answer;

// Items were checked before the body runs, so these look-ups cannot fail here.
std::shared_ptr<AppState> app_state(const shell::Invocation& call) {
  return call.app.state().try_get<AppState>();
}

// Dereferences the read without a test, so key and T must match an item that check_items has
// already passed for this command.
template <class T>
T arg(const shell::Invocation& call, std::string_view key) {
  return *dispatch::required_arg<T>(call.args, call.command, key);
}

Answer run_sync(std::string_view name, shell::Invocation& call) {
  if (name == "get_app_info") return commands::get_app_info(*app_state(call));
  if (name == "app_set_language") {
    commands::app_set_language(call.app, arg<std::string>(call, "lang"));
    // Nothing to return: the page receives JSON null as a success.
    return common::OrderedJson(nullptr);
  }
  if (name == "get_settings") return answer(commands::get_settings());
  if (name == "set_settings") {
    return answer(
        commands::set_settings(call.app, *app_state(call), arg<Settings>(call, "settings")));
  }
  if (name == "get_client_info") return commands::get_client_info(*app_state(call));
  if (name == "get_play_time") return commands::get_play_time(call);
  if (name == "inspect_install_dir") return commands::inspect_install_dir(call);
  if (name == "open_install_dir") return commands::open_install_dir(call);
  return not_available();
}

runtime::Task<Answer> run_async(std::string_view name, shell::Invocation& call) {
  // The first entry with the name wins, table by table. A command marked asynchronous but missing
  // from these tables is answered as not available.
  for (auto table : {commands::api_commands(), commands::account_commands(), commands::social_commands(),
                     commands::launcher_update_commands(), commands::updater_commands(),
                     commands::game_commands(), commands::mods_commands()}) {
    for (const auto& entry : table) {
      if (entry.name == name) co_return co_await entry.run(call);
    }
  }
  co_return not_available();
}

// Rethrows to recover the exception's type; anything not derived from std::exception gets a fixed
// text.
Answer escaped(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fail(AppError::other(e.what()));
  } catch (...) {
    return fail(AppError::other("unknown error"));
  }
}

}  // namespace

bool invoke_dispatcher(shell::Invocation call) {
  const dispatch::CommandInfo* info = dispatch::find_command(call.command);
  if (info == nullptr) return false;
  // The backend answers the launcher's own window only (the shell has already refused pages of
  // a foreign origin).
  if (call.window.label() != kMainWindow) {
    call.reply.err(fmt::format("Command {} not allowed by ACL", call.command));
    return true;
  }

  if (info->runs == dispatch::Runs::Sync) {
    Answer result;
    try {
      auto checked = dispatch::check_items(*info, call.args, call.app.state());
      result = checked ? run_sync(info->name, call)
                       : Answer(std::unexpect, common::OrderedJson(checked.error()));
    } catch (...) {
      result = escaped(std::current_exception());
    }
    // Sent outside the try block, so an exception thrown while replying cannot lead to a second
    // answer.
    call.reply.answer(std::move(result));
    return true;
  }

  // The call moves into the task together with its reply, so nothing after this statement may use
  // it. The command entry is captured as a bare pointer and has to outlive the task.
  runtime::spawn(std::string(info->name),
                 [info, call = std::move(call)]() mutable -> runtime::Task<void> {
                   Answer result;
                   try {
                     auto checked = dispatch::check_items(*info, call.args, call.app.state());
                     if (checked) {
                       result = co_await run_async(info->name, call);
                     } else {
                       result = Answer(std::unexpect, common::OrderedJson(checked.error()));
                     }
                   } catch (...) {
                     result = escaped(std::current_exception());
                   }
                   call.reply.answer(std::move(result));
                 });
  return true;
}

}  // namespace krvn
