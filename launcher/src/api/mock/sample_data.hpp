// Built-in sample data of the offline mock: the seed account and the friends list. Built once
// per process on first use, kept only in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/mock/guarded.hpp"
#include "api/profile.hpp"
#include "api/social.hpp"

namespace krvn::api::mock {

// The seed account's sign-in name (also its profile's `login`) and password.
inline constexpr std::string_view kSampleLogin = "commander@korvane.pro";
inline constexpr std::string_view kSamplePassword = "tanks2026go";

// The profile of the registry's first account (id 1).
User seed_user();

FriendVehicle mock_friend_vehicle(std::uint64_t type_cd, std::string_view name,
                                  std::string_view nation, std::string_view icon_key,
                                  std::uint8_t level);

Friend mock_friend(std::uint64_t dbid, std::string_view nick, bool online, bool in_battle,
                   std::optional<FriendVehicle> vehicle, std::string_view last_online,
                   std::optional<std::string_view> clan_tag, std::int64_t global_rating);

// The six friends the list starts with, in their order.
std::vector<Friend> seed_mock_friends();

using MockFriendsGuard = Guarded<std::vector<Friend>>::Guard;

// Locks the process-wide friends list, building it on the first call. Check poisoned() before
// using the list: callers answer "mock friends poisoned" then.
MockFriendsGuard mock_friends_lock();

}  // namespace krvn::api::mock
