/*
 * Connects the page's friend, search, garage and medal commands to the functions that do the work.
 * Each body first obtains the account services, then reads its argument if it has one, awaits the
 * command and turns the result into an Answer. A failure at an earlier step ends the body before
 * the command is called.
 */
#include <cstdint>
#include <string>

#include "commands/authed_call.hpp"
#include "commands/friends.hpp"
#include "commands/garage.hpp"
#include "commands/medals.hpp"
#include "commands/search.hpp"
#include "commands/table.hpp"
#include "core/dispatcher_args.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

// The dispatcher checked the arguments before the body runs; a failure here still answers
// the page with the same refusal rather than reading a value that is not there.
template <class T>
std::expected<T, Answer> page_arg(const shell::Invocation& call, std::string_view key) {
  auto value = dispatch::required_arg<T>(call.args, call.command, key);
  // Both sides of Answer hold the same JSON type, so std::unexpect is needed to pick the error
  // side; the value alone would count as a success.
  if (!value) return std::unexpected(Answer(std::unexpect, common::OrderedJson(value.error())));
  return std::move(*value);
}

// `services` lives in the coroutine frame, so it lasts until the awaited command has finished.
runtime::Task<Answer> run_get_friends(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  co_return answer(co_await get_friends(*services->state, *services->store));
}

runtime::Task<Answer> run_search_players(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  auto q = page_arg<std::string>(call, "q");
  // The error is already a complete Answer, so it goes out as it is, without fail().
  if (!q) co_return std::move(q.error());
  co_return answer(co_await search_players(*services->state, *services->store, std::move(*q)));
}

runtime::Task<Answer> run_add_friend(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  auto nick = page_arg<std::string>(call, "nick");
  if (!nick) co_return std::move(nick.error());
  co_return answer(co_await add_friend(*services->state, *services->store, std::move(*nick)));
}

runtime::Task<Answer> run_remove_friend(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  // The id is read as an unsigned 64-bit number, the type of the argument remove_friend is given
  // here.
  auto dbid = page_arg<std::uint64_t>(call, "dbid");
  if (!dbid) co_return std::move(dbid.error());
  co_return answer(co_await remove_friend(*services->state, *services->store, *dbid));
}

runtime::Task<Answer> run_get_vehicles(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  co_return answer(co_await get_vehicles(*services->state, *services->store));
}

runtime::Task<Answer> run_get_medals(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  co_return answer(co_await get_medals(*services->state, *services->store));
}

// Pairs the name of a command with its body. A body that is not listed here is not part of what
// social_commands() hands out.
constexpr AsyncCommand kSocialCommands[] = {
    {"get_friends", run_get_friends},   {"search_players", run_search_players},
    {"add_friend", run_add_friend},     {"remove_friend", run_remove_friend},
    {"get_vehicles", run_get_vehicles}, {"get_medals", run_get_medals},
};

}  // namespace

// The span points into a constant array with static storage, so callers may keep it for the life
// of the program.
std::span<const AsyncCommand> social_commands() { return kSocialCommands; }

}  // namespace krvn::commands
