/*
 * Serves the page's friends commands in two layers. The outer get_friends, add_friend and
 * remove_friend build an attempt that needs only an access token and hand it to authed_call, which
 * supplies the token. Each attempt runs an api_ function, which either sends an HTTP request or,
 * when the client is in mock mode, works on the mock's shared friends list under its lock.
 */
#include "commands/friends.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "api/mock/registry.hpp"
#include "api/mock/sample_data.hpp"
#include "commands/auth_rules.hpp"
#include "commands/authed_call.hpp"
#include "common/record.hpp"
#include "http/request.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

constexpr std::chrono::milliseconds kMockListPause{250};
constexpr std::chrono::milliseconds kMockAddPause{350};

AppError friends_poisoned() { return AppError::other("mock friends poisoned"); }

runtime::Task<Result<api::FriendsResponse>> mock_get_friends(std::string access_token) {
  co_await runtime::sleep_for(kMockListPause);
  auto user = api::mock::mock_account_for_token(access_token);
  if (!user) co_return std::unexpected(std::move(user.error()));
  api::FriendsResponse response;
  response.dbid = user->dbid;
  // An account that has not played gets its answer before the shared list is read, so no friends
  // are filled in even when the mock list has entries.
  if (!user->has_played) {
    response.has_played = false;
    co_return response;
  }
  {
    // The inner block ends the lock's life before the sorting and counting, which need only the
    // copy.
    auto list = api::mock::mock_friends_lock();
    if (list.poisoned()) co_return std::unexpected(friends_poisoned());
    response.friends = *list;  // the stored order stays; only the copy is sorted
  }
  api::sort_friends(response.friends);
  response.count = static_cast<std::uint32_t>(response.friends.size());
  response.online =
      static_cast<std::uint32_t>(std::count_if(response.friends.begin(), response.friends.end(),
                                               [](const api::Friend& f) { return f.online; }));
  response.limit = kMockFriendsLimit;
  co_return response;
}

runtime::Task<Result<api::Friend>> mock_add_friend(std::string access_token, std::string nick) {
  co_await runtime::sleep_for(kMockAddPause);
  auto user = api::mock::mock_account_for_token(access_token);
  if (!user) co_return std::unexpected(std::move(user.error()));
  // Compared without regard to ASCII case, so "Player" cannot add "PLAYER"; the duplicate test
  // below uses the same rule.
  if (equal_ignoring_ascii_case(nick, user->nickname)) {
    co_return std::unexpected(api_error(400, "self_add", "You cannot add yourself"));
  }
  // The lock is held from the duplicate test to push_back with no suspension between, so two
  // additions cannot both pass the test or pick the same id.
  auto list = api::mock::mock_friends_lock();
  if (list.poisoned()) co_return std::unexpected(friends_poisoned());
  const bool listed = std::any_of(list->begin(), list->end(), [&](const api::Friend& f) {
    return equal_ignoring_ascii_case(f.nick, nick);
  });
  if (listed) {
    co_return std::unexpected(api_error(409, "already_friend", "Already in your friends list"));
  }
  api::Friend added;
  // The id is chosen before the new entry joins the list, so its own default id plays no part.
  added.dbid = next_mock_friend_id(*list);
  added.nick = std::move(nick);
  added.source = "game";
  list->push_back(added);
  co_return added;
}

Result<void> mock_remove_friend(std::string_view access_token, std::uint64_t dbid) {
  auto user = api::mock::mock_account_for_token(access_token);
  if (!user) return std::unexpected(std::move(user.error()));
  auto list = api::mock::mock_friends_lock();
  if (list.poisoned()) return std::unexpected(friends_poisoned());
  // Removes each entry with this id; a count of zero means the player was not listed and becomes
  // the 404 answer.
  const auto removed = std::erase_if(*list, [&](const api::Friend& f) { return f.dbid == dbid; });
  if (removed == 0) {
    return std::unexpected(api_error(404, "not_friend", "Not in your friends list"));
  }
  return {};
}

}  // namespace

std::uint64_t next_mock_friend_id(const std::vector<api::Friend>& friends) {
  // An empty list gives 100. With ids 100, 101 and 105 the start is 103; 105 is not below it, so
  // the result is 106.
  std::uint64_t id = friends.size() + 100;
  for (const api::Friend& f : friends) {
    // One pass is enough in any order: an id below the candidate needs no step, and any other
    // lifts the candidate just above itself.
    if (f.dbid >= id) id = f.dbid + 1;  // an id of u64 max cannot be topped; no sample has one
  }
  return id;
}

runtime::Task<Result<api::FriendsResponse>> api_get_friends(api::ApiClient client,
                                                            std::string access_token) {
  if (client.mock) co_return co_await mock_get_friends(std::move(access_token));
  auto request = http::Request::get(client.url("/me/friends"));
  request.bearer(access_token);
  co_return co_await api::api_send<api::FriendsResponse>(client, std::move(request));
}

runtime::Task<Result<api::Friend>> api_add_friend(api::ApiClient client, std::string access_token,
                                                  std::string nick) {
  if (client.mock) co_return co_await mock_add_friend(std::move(access_token), std::move(nick));
  // The body is built as JSON rather than joined text, so quotes or backslashes in the nickname
  // are escaped by dump.
  common::Json body = common::Json::object();
  body["nick"] = nick;
  auto request = http::Request::post(client.url("/me/friends"));
  request.bearer(access_token);
  request.json(body.dump());
  co_return co_await api::api_send<api::Friend>(client, std::move(request));
}

runtime::Task<Result<void>> api_remove_friend(api::ApiClient client, std::string access_token,
                                              std::uint64_t dbid) {
  // Unlike listing and adding, the mock removal has no pause and is a plain function, so nothing
  // is awaited on this branch.
  if (client.mock) co_return mock_remove_friend(access_token, dbid);
  http::Request request;
  request.method = http::Method::Delete;
  request.url = client.url(fmt::format("/me/friends/{}", dbid));
  request.bearer(access_token);
  auto answer = co_await api::api_send<common::Json>(client, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

runtime::Task<Result<api::FriendsResponse>> get_friends(AppState& state,
                                                        session::SessionStore& store) {
  const api::ApiClient client = state.api;
  // The lambda copies the client into each call and consumes nothing it captured, so it can be
  // called again with another token. The task it returns does not depend on the lambda staying
  // alive.
  auto attempt = [client](std::string access_token) {
    return api_get_friends(client, std::move(access_token));
  };
  co_return co_await authed_call(state, store, std::move(attempt));
}

runtime::Task<Result<api::Friend>> add_friend(AppState& state, session::SessionStore& store,
                                              std::string nick) {
  const std::string text = trimmed(nick);
  // The trimmed text is what gets checked and later sent; a nickname that fails ends here with no
  // request made.
  if (auto fits = validate_nick(text); !fits) co_return std::unexpected(std::move(fits.error()));
  const api::ApiClient client = state.api;
  auto attempt = [client, text](std::string access_token) {
    return api_add_friend(client, std::move(access_token), text);
  };
  co_return co_await authed_call(state, store, std::move(attempt));
}

runtime::Task<Result<void>> remove_friend(AppState& state, session::SessionStore& store,
                                          std::uint64_t dbid) {
  const api::ApiClient client = state.api;
  auto attempt = [client, dbid](std::string access_token) {
    return api_remove_friend(client, std::move(access_token), dbid);
  };
  co_return co_await authed_call(state, store, std::move(attempt));
}

}  // namespace krvn::commands
