// The asynchronous command bodies by area. The dispatcher has checked a call's arguments and
// state before a body runs, so bodies read them without further checks.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "common/record.hpp"
#include "core/dispatcher_args.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "session/state.hpp"

namespace krvn::commands {

// Results keep their records' declared member order on the way to the page; the error object
// is the one value whose members are in name order.
using Answer = std::expected<common::OrderedJson, common::OrderedJson>;

inline Answer fail(const AppError& error) {
  return std::unexpected(common::OrderedJson(error.to_page_json()));
}

template <class T>
Answer answer(Result<T> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) return common::OrderedJson(nullptr);
  else return common::to_json(*result);
}

// The registered AppState; the dispatcher checked it is there.
inline AppState& state_of(const shell::Invocation& call) {
  return *call.app.state().try_get<AppState>();
}

// A checked page argument.
template <class T>
T arg_of(const shell::Invocation& call, std::string_view key) {
  return *dispatch::required_arg<T>(call.args, call.command, key);
}
template <class T>
std::optional<T> optional_arg_of(const shell::Invocation& call, std::string_view key) {
  return *dispatch::optional_arg<T>(call.args, call.command, key);
}

struct AsyncCommand {
  std::string_view name;
  runtime::Task<Answer> (*run)(shell::Invocation& call);
};

// News, server status and ping.
std::span<const AsyncCommand> api_commands();
// Sign-in, registration, sign-out, profile, password, login sessions, start report.
std::span<const AsyncCommand> account_commands();
// Friends, player search, garage, medals.
std::span<const AsyncCommand> social_commands();
// The launcher's own update.
std::span<const AsyncCommand> launcher_update_commands();
// The game client's check, download, pause, resume, cancel and verification.
std::span<const AsyncCommand> updater_commands();
// The mods list, install and uninstall.
std::span<const AsyncCommand> mods_commands();

}  // namespace krvn::commands
