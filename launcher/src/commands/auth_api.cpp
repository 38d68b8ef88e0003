/*
 * Signs a player in or registers one, either over HTTP or against an in-memory registry when the
 * client is in mock mode. Both routes end in the same AuthAnswer, so callers need not know which
 * one ran. Real answers pass through parse_auth_response, which refuses a missing or faulty token
 * pair; mock answers are built directly from newly issued tokens.
 */
#include "commands/auth_api.hpp"

#include <chrono>

#include "api/errors.hpp"
#include "api/mock/registry.hpp"
#include "api/tokens.hpp"
#include "commands/auth_rules.hpp"

namespace krvn::commands {
namespace {

using common::OrderedJson;

constexpr std::chrono::milliseconds kMockAuthPause{350};

// Writes no whitespace and replaces invalid UTF-8 instead of throwing, so a badly encoded text
// typed by the player cannot end the request with an exception.
std::string compact(const OrderedJson& body) {
  return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// `api` is a reference into the caller's coroutine frame; that holds because both callers await
// this task before they finish.
runtime::Task<Result<AuthAnswer>> post_auth(const api::ApiClient& api, std::string_view path,
                                            std::string body) {
  auto request = http::Request::post(api.url(path)).json(std::move(body));
  auto answer = co_await api::api_send<common::Json>(api, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_auth_response(*answer);
}

// Plain functions, so the registry's mutex is never held across a suspension.
Result<AuthAnswer> mock_login(std::string_view login, std::string_view password) {
  auto registry = api::mock::mock_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  // The typed name may be the login or the nickname, and the first account matching either one
  // decides.
  for (const api::mock::MockAccount& account : (*registry)->accounts) {
    if (!equal_ignoring_ascii_case(account.login, login) &&
        !equal_ignoring_ascii_case(account.user.nickname, login)) {
      continue;
    }
    // Leaving the loop leads to the same 401 as an unknown name, so the answer does not tell which
    // of the two was wrong.
    if (account.password != password) break;
    const api::User user = account.user;
    auto issued = api::mock::mock_issue_tokens(**registry, user);
    return AuthAnswer{std::move(issued.tokens), std::move(issued.user)};
  }
  return std::unexpected(api_error(401, "invalid_credentials", "Invalid login or password"));
}

Result<AuthAnswer> mock_register(std::string_view login, std::string_view password,
                                 std::string_view nick) {
  auto registry = api::mock::mock_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  api::mock::MockRegistry& r = **registry;
  // Both checks finish before anything is changed, so a refusal uses up no id. When nickname and
  // login are both taken, "nick_taken" wins because this loop runs first.
  for (const auto& account : r.accounts) {
    if (equal_ignoring_ascii_case(account.user.nickname, nick)) {
      return std::unexpected(api_error(409, "nick_taken", "Nickname already taken"));
    }
  }
  for (const auto& account : r.accounts) {
    if (equal_ignoring_ascii_case(account.login, login)) {
      return std::unexpected(api_error(409, "login_taken", "Login already registered"));
    }
  }
  api::User user;
  // The new account gets the current value and the counter moves on: with next_id at 7, the user
  // gets 7 and the next one 8.
  user.id = r.next_id++;
  user.nickname = std::string(nick);
  user.login = std::string(login);
  r.accounts.push_back(api::mock::MockAccount{user, std::string(login), std::string(password)});
  auto issued = api::mock::mock_issue_tokens(r, user);
  return AuthAnswer{std::move(issued.tokens), std::move(issued.user)};
}

}  // namespace

Result<AuthAnswer> parse_auth_response(const common::Json& answer) {
  auto tokens = api::read_token_pair(answer);
  if (!tokens) return std::unexpected(AppError::other("auth response has no tokens"));
  // A pair can be present and still unusable; that is reported as a bad response carrying the
  // fault, apart from the error for no pair at all.
  if (auto fault = api::token_pair_fault(*tokens)) {
    return std::unexpected(api::bad_response(*fault));
  }
  return AuthAnswer{std::move(*tokens), api::profile_from_json(answer)};
}

// The client and texts are taken by value, so they live in this coroutine's frame across the pause
// or the request.
runtime::Task<Result<AuthAnswer>> api_login(api::ApiClient api, std::string login,
                                            std::string password) {
  if (api.mock) {
    co_await runtime::sleep_for(kMockAuthPause);
    co_return mock_login(login, password);
  }
  OrderedJson body = OrderedJson::object();
  body["login"] = login;
  body["password"] = password;
  std::string text = compact(body);
  co_return co_await post_auth(api, "/auth/login", std::move(text));
}

// The nickname comes last here but first in register_account; all three are strings, so callers
// must keep to this order. Its member in the body is "nick", not "nickname".
runtime::Task<Result<AuthAnswer>> api_register(api::ApiClient api, std::string login,
                                               std::string password, std::string nick) {
  if (api.mock) {
    co_await runtime::sleep_for(kMockAuthPause);
    co_return mock_register(login, password, nick);
  }
  OrderedJson body = OrderedJson::object();
  body["login"] = login;
  body["password"] = password;
  body["nick"] = nick;
  std::string text = compact(body);
  co_return co_await post_auth(api, "/auth/register", std::move(text));
}

}  // namespace krvn::commands
