// The signed-in player's friends: the list (`get_friends`), adding by nickname (`add_friend`)
// and removing by player id (`remove_friend`), with their API calls and the offline mock's
// branches over its process-wide friends list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/social.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "session/store.hpp"

namespace krvn {
struct AppState;
}

namespace krvn::commands {

// The limit the offline mock reports for a friends list.
inline constexpr std::uint32_t kMockFriendsLimit = 100;

// One attempt of GET /me/friends. Offline: a sorted copy of the mock list, counted.
runtime::Task<Result<api::FriendsResponse>> api_get_friends(api::ApiClient client,
                                                            std::string access_token);

// One attempt of POST /me/friends {"nick": nick}; `nick` is already trimmed and checked.
runtime::Task<Result<api::Friend>> api_add_friend(api::ApiClient client, std::string access_token,
                                                  std::string nick);

// One attempt of DELETE /me/friends/<dbid>; whatever a success carries is dropped.
runtime::Task<Result<void>> api_remove_friend(api::ApiClient client, std::string access_token,
                                              std::uint64_t dbid);

// The id of a friend the mock adds to `friends`: the list's length plus 100, but above every
// id already in the list, so that a removal followed by an addition never gives two entries
// the same id (a later removal would take out both).
std::uint64_t next_mock_friend_id(const std::vector<api::Friend>& friends);

runtime::Task<Result<api::FriendsResponse>> get_friends(AppState& state,
                                                        session::SessionStore& store);

// Trims `nick` and applies the nickname rule before the session is looked at.
runtime::Task<Result<api::Friend>> add_friend(AppState& state, session::SessionStore& store,
                                              std::string nick);

runtime::Task<Result<void>> remove_friend(AppState& state, session::SessionStore& store,
                                          std::uint64_t dbid);

}  // namespace krvn::commands
