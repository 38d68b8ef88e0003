// The account commands as the dispatcher runs them: the checked arguments taken from the call,
// the shared state and the session store looked up, the body's result written for the page.
#include "commands/auth.hpp"
#include "commands/auth_sessions.hpp"
#include "commands/authed_call.hpp"
#include "commands/table.hpp"
#include "core/dispatcher_args.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

// The dispatcher checked presence and types before the body runs.
std::string text_arg(const shell::Invocation& call, std::string_view key) {
  // The result is dereferenced without a test, so `key` must be a string argument the dispatcher
  // has already checked for this command. A body that reads a new key needs that check in place
  // first.
  return *dispatch::required_arg<std::string>(call.args, call.command, key);
}

// The services lookup comes first, so its error ends the call before an argument is read. The
// texts are moved into the body, which trims the login itself.
runtime::Task<Answer> run_login(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  std::string name = text_arg(call, "login");
  std::string password = text_arg(call, "password");
  auto user =
      co_await login(*services->state, *services->store, std::move(name), std::move(password));
  if (!user) co_return fail(user.error());
  co_return api::user_json(*user);
}

// All three arguments are plain strings, so a swapped pair would still compile: the order here
// must follow register_account, nickname first, then login, then password.
runtime::Task<Answer> run_register(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  std::string nickname = text_arg(call, "nickname");
  std::string name = text_arg(call, "login");
  std::string password = text_arg(call, "password");
  auto user = co_await register_account(*services->state, *services->store, std::move(nickname),
                                        std::move(name), std::move(password));
  if (!user) co_return fail(user.error());
  co_return api::user_json(*user);
}

// An error answer here does not mean the player is still signed in: logout clears memory and the
// cached profile even when deleting the stored session fails.
runtime::Task<Answer> run_logout(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  // The outer value_or turns a failed read into an absent value and the inner one turns absence
  // into false, so "all" is true only when the page passed true.
  const bool all = dispatch::optional_arg<bool>(call.args, call.command, "all")
                       .value_or(std::nullopt)
                       .value_or(false);
  co_return answer(co_await logout(*services->state, *services->store, all));
}

// Being signed out or offline is a successful answer, told apart by the "user" and "offline"
// members; only the remaining errors take the fail path.
runtime::Task<Answer> run_get_me(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  auto me = co_await get_me(*services->state, *services->store);
  if (!me) co_return fail(me.error());
  co_return me_response_json(*me);
}

// The old password goes first; both are strings, so the compiler would not notice an exchange.
runtime::Task<Answer> run_change_password(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  std::string old_password = text_arg(call, "oldPassword");
  std::string new_password = text_arg(call, "newPassword");
  co_return answer(co_await change_password(*services->state, *services->store,
                                            std::move(old_password), std::move(new_password)));
}

runtime::Task<Answer> run_list_sessions(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  co_return answer(co_await list_sessions(*services->state, *services->store));
}

runtime::Task<Answer> run_revoke_session(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  std::string id = text_arg(call, "id");
  co_return answer(co_await revoke_session(*services->state, *services->store, std::move(id)));
}

// A server that refuses or misses the report still yields success, because report_start only logs
// that failure.
runtime::Task<Answer> run_report_start(shell::Invocation& call) {
  auto services = account_services(call.app);
  if (!services) co_return fail(services.error());
  co_return answer(co_await report_start(*services->state, *services->store));
}

// The page calls a command by the name in its row, so a renamed row breaks its callers and a body
// without a row cannot be reached through this table.
constexpr AsyncCommand kAccountCommands[] = {
    {"login", &run_login},
    {"register", &run_register},
    {"logout", &run_logout},
    {"get_me", &run_get_me},
    {"change_password", &run_change_password},
    {"list_sessions", &run_list_sessions},
    {"revoke_session", &run_revoke_session},
    {"report_start", &run_report_start},
};

}  // namespace

// The array has static storage, so the returned span stays valid for the whole run.
std::span<const AsyncCommand> account_commands() { return kAccountCommands; }

}  // namespace krvn::commands
