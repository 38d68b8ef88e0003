/*
 * Supplies the seed profile and the friends list. Friends are put together from vehicles and
 * entries into a plain vector, which mock_friends_lock then keeps behind a mutex for the whole
 * process. Changes made through its guard last until the process ends, whereas a direct call to
 * seed_mock_friends returns a separate list and leaves the shared one alone.
 */
#include "api/mock/sample_data.hpp"

#include <fmt/format.h>

#include "api/stats.hpp"

namespace krvn::api::mock {

// Id 1 lies just below the registry's initial next_id of 2, so keep the two in step. The play time
// of 494700 seconds is 137 hours 25 minutes.
User seed_user() {
  User user;
  user.id = 1;
  user.dbid = 1;
  user.nickname = "Commander";
  user.login = std::string(kSampleLogin);
  user.created_at = "2026-07-30T10:00:00Z";
  user.has_played = true;
  user.premium_until = "2026-12-31T00:00:00Z";
  user.credits = 1250000;
  user.gold = 2500;
  user.free_xp = 12300;
  user.global_rating = 4512;
  user.vehicles = 14;
  user.play_time_seconds = 494700;
  user.battles = 2431;
  user.banned = false;
  return user;
}

FriendVehicle mock_friend_vehicle(std::uint64_t type_cd, std::string_view name,
                                  std::string_view nation, std::string_view icon_key,
                                  std::uint8_t level) {
  FriendVehicle vehicle;
  vehicle.type_cd = type_cd;
  vehicle.name = name;
  vehicle.nation = nation;
  vehicle.level = level;
  // Nation "ussr" with key "R19_IS-3" gives "/vehicle/ussr-R19_IS-3.png" after the asset base.
  vehicle.icon_url = fmt::format("{}/vehicle/{}-{}.png", asset_base(), nation, icon_key);
  return vehicle;
}

Friend mock_friend(std::uint64_t dbid, std::string_view nick, bool online, bool in_battle,
                   std::optional<FriendVehicle> vehicle, std::string_view last_online,
                   std::optional<std::string_view> clan_tag, std::int64_t global_rating) {
  Friend entry;
  entry.dbid = dbid;
  entry.nick = nick;
  entry.online = online;
  entry.in_battle = in_battle;
  entry.vehicle = std::move(vehicle);
  entry.last_online = std::string(last_online);
  // For an online friend the same moment is also stored as the last change of online state;
  // offline friends leave that field unset.
  if (online) entry.online_changed_at = std::string(last_online);
  // Without a tag the friend has no clan; whatever the tag, the clan name is the same.
  if (clan_tag) entry.clan = FriendClan{std::string(*clan_tag), "Korvane"};
  entry.global_rating = global_rating;
  entry.source = "game";
  entry.since = "2026-09-01T18:00:00Z";
  return entry;
}

// Covers the states a list can show: online in battle, online with a vehicle but not in battle,
// and offline without a vehicle, each with and without a clan except the second.
std::vector<Friend> seed_mock_friends() {
  const FriendVehicle is4 = mock_friend_vehicle(23297, "IS-4", "ussr", "R90_IS_4M", 10);
  const FriendVehicle is3 = mock_friend_vehicle(2849, "IS-3", "ussr", "R19_IS-3", 8);
  const FriendVehicle tiger =
      mock_friend_vehicle(4881, "Tiger I", "germany", "G04_PzVI_Tiger_I", 7);
  return {
      mock_friend(10, "Sturmtiger", true, true, is4, "2026-09-17T10:12:00Z", "ZQ", 4812),
      mock_friend(11, "KV1S_Enjoyer", true, false, is3, "2026-09-17T10:40:00Z", "ZQ", 3305),
      mock_friend(12, "Panzerfaust", true, true, tiger, "2026-09-17T09:58:00Z", std::nullopt, 2910),
      mock_friend(13, "Marder_III", false, false, std::nullopt, "2026-09-16T22:05:00Z", "RKKA",
                  1988),
      mock_friend(14, "Olga_T34", false, false, std::nullopt, "2026-09-15T18:30:00Z", std::nullopt,
                  2250),
      mock_friend(15, "Wolverine", false, false, std::nullopt, "2026-09-02T12:00:00Z", std::nullopt,
                  1540),
  };
}

// The list stays locked as long as the returned guard lives, so a thread must drop it before
// calling again. A poisoned list is handed out as it is, not turned into an error as mock_registry
// does.
MockFriendsGuard mock_friends_lock() {
  // A function-local static: built exactly once, concurrent first callers wait for it.
  static Guarded<std::vector<Friend>> friends(seed_mock_friends());
  return friends.lock();
}

}  // namespace krvn::api::mock
