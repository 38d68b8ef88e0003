// The authenticated-call rule every command of the signed-in player goes through: the session's
// access token for the call, and after an Unauthorized answer one renewal of the pair under the
// refresh lock (or the pair another call renewed meanwhile) and one repeat. A refresh token the
// server refuses ends the session.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "api/tokens.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "session/store.hpp"
#include "shell/app.hpp"

namespace krvn {
struct AppState;
}

namespace krvn::session {

// What an account command works with; holding both keeps them alive while the command runs.
struct AccountServices {
  std::shared_ptr<AppState> state;
  std::shared_ptr<session::SessionStore> store;
};

// AppState and the SessionStore registered for `app`; Other when either is missing.
Result<AccountServices> account_services(const shell::AppHandle& app);

namespace detail {

template <class R>
struct AuthedTask;
template <class T>
struct AuthedTask<runtime::Task<Result<T>>> {
  using Value = T;
};

// The session's pair (memory, else the credential store); Unauthorized when there is none.
runtime::Task<Result<api::TokenPair>> session_pair(session::SessionStore& store);

// After the attempt with `used` was answered Unauthorized: the access token for the one repeat,
// or the error that ends the call. Takes the refresh lock and lets go of it before returning.
runtime::Task<Result<std::string>> token_after_unauthorized(AppState& state,
                                                            session::SessionStore& store,
                                                            api::TokenPair used);

}  // namespace detail

// Runs `make_call(access_token)` at most twice and gives the result of the last run.
//
// `make_call` takes the access token (std::string, by value) and returns
// runtime::Task<Result<T>>; it sends the token as the bearer header and maps the answer with
// api_send, so only an expired or revoked token arrives as Unauthorized (a 401
// "invalid_credentials" is an Api error and is returned at once). It lives in this call's frame
// until the call ends, so a coroutine lambda may capture what it needs by value.
//
// No session: Unauthorized without a request. The refresh lock is never held while
// `make_call` runs.
template <class F>
requires requires { typename detail::AuthedTask<std::invoke_result_t<F&, std::string>>::Value; }
auto authed_call(AppState& state, session::SessionStore& store, F make_call)
    -> std::invoke_result_t<F&, std::string> {
  auto pair = co_await detail::session_pair(store);
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  std::string access = pair->access;
  auto first = co_await make_call(std::move(access));
  if (first || first.error().kind() != AppError::Kind::Unauthorized) co_return std::move(first);

  auto token = co_await detail::token_after_unauthorized(state, store, std::move(*pair));
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return co_await make_call(std::move(*token));
}

}  // namespace krvn::session
