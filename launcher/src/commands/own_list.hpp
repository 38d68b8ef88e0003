// The road the signed-in player's own lists share (garage, medals): one GET through the
// authenticated-call rule, or on the offline mock, after its pause, the sample answer for the
// token's account (empty for an account that has not played: its dbid is not shown).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/mock/registry.hpp"
#include "commands/authed_call.hpp"
#include "http/request.hpp"
#include "session/state.hpp"

namespace krvn::commands {

template <class Response>
struct OwnList {
  std::string_view path;  // "/me/vehicles"
  std::chrono::steady_clock::duration mock_pause;
  Response (*mock)(std::uint64_t dbid);
};

// One attempt with `access_token`.
template <class Response>
runtime::Task<Result<Response>> own_list_attempt(api::ApiClient client, OwnList<Response> list,
                                                 std::string access_token) {
  if (client.mock) {
    co_await runtime::sleep_for(list.mock_pause);
    auto user = api::mock::mock_account_for_token(access_token);
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (!user->has_played) co_return Response{};
    co_return list.mock(user->dbid);
  }
  auto request = http::Request::get(client.url(list.path));
  request.bearer(access_token);
  co_return co_await api::api_send<Response>(client, std::move(request));
}

template <class Response>
runtime::Task<Result<Response>> get_own_list(AppState& state, session::SessionStore& store,
                                             OwnList<Response> list) {
  const api::ApiClient client = state.api;
  auto attempt = [client, list](std::string access_token) {
    return own_list_attempt<Response>(client, list, std::move(access_token));
  };
  co_return co_await authed_call(state, store, std::move(attempt));
}

}  // namespace krvn::commands
