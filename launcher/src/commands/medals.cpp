/*
 * Answers the page's request for the player's medals and holds the fixed sample that stands in on
 * the offline mock. get_medals hands the path, the mock's pause and mock_medals to the shared
 * own-list road, which picks between the web request and the sample. The helpers build the
 * sample's records and derive their image addresses from the asset base, so the sample carries
 * complete addresses.
 */
#include "commands/medals.hpp"

#include <fmt/format.h>

#include "api/mock/pauses.hpp"
#include "commands/own_list.hpp"

namespace krvn::commands {
namespace {

std::vector<api::Medal> sample_medals() {
  using api::mock_medal;
  constexpr std::string_view kCounted = "achievements";
  constexpr std::string_view kSingle = "singleAchievements";
  return {
      mock_medal(kCounted, "warrior", "Top Gun", "Destroy at least 6 enemy vehicles in a battle.",
                 false, 12),
      mock_medal(kCounted, "sniper", "Sniper",
                 "Achieve a hit ratio of at least 85% with at least 10 shots.", false, 31),
      mock_medal(kCounted, "defender", "Defender",
                 "Reduce the enemy capture bar by at least 70 points.", false, 5),
      mock_medal(kCounted, "steelwall", "Steel Wall", "Receive at least 11 hits and survive.",
                 false, 8),
      mock_medal(kCounted, "arsonist", "Arsonist",
                 "Destroy at least one enemy vehicle by setting it on fire.", false, 3),
      mock_medal(kCounted, "invader", "Invader",
                 "Capture the enemy base and earn at least 80 capture points.", false, 4),
      mock_medal(kCounted, "supporter", "Confederate",
                 "Damage at least 6 enemy vehicles that are then destroyed by allies.", false, 9),
      mock_medal(kCounted, "heroesOfRassenay", "Raseiniai Heroes' Medal",
                 "Destroy at least 14 enemy vehicles in a battle.", false, 1),
      mock_medal(kSingle, "mousebane", "Mousebane", "Destroy 10 Maus tanks.", true, 1),
      mock_medal(kSingle, "titleSniper", "Master Gunner",
                 "Hit ratio of at least 85% over 1000 shots.", true, 1),
  };
}

std::string badge_url(unsigned level) {
  return fmt::format("{}/achievement/markOfMastery{}.png", api::asset_base(), level);
}

// Nation and key are joined with a hyphen: "ussr" and "R19_IS-3" give "/vehicle/ussr-R19_IS-3.png"
// after the asset base.
std::string vehicle_url(std::string_view nation, std::string_view key) {
  return fmt::format("{}/vehicle/{}-{}.png", api::asset_base(), nation, key);
}

api::MasteryLevel mock_mastery_level(std::uint8_t level, std::string_view name) {
  return api::MasteryLevel{level, std::string(name), badge_url(level)};
}

api::MasteryVehicle mock_mastery_vehicle(std::uint64_t type_cd, std::uint8_t level,
                                         std::string_view name, std::string_view nation,
                                         std::string_view key) {
  return api::MasteryVehicle{
      type_cd,         level, std::string(name), std::string(nation), vehicle_url(nation, key),
      badge_url(level)};
}

}  // namespace

api::MedalsResponse mock_medals(std::uint64_t dbid) {
  api::MedalsResponse response;
  response.dbid = dbid;
  // Always true here: for an account that has not played, own_list_attempt returns an empty
  // response without calling this function.
  response.has_played = true;
  response.medals = sample_medals();
  // Summed from the list so that the two cannot drift apart; the ten sample values 12, 31, 5, 8,
  // 3, 4, 9, 1, 1 and 1 give 75.
  for (const api::Medal& medal : response.medals) response.total += medal.value;
  response.mastery = api::MasteryCounts{1, 2, 1, 2};
  response.mastery_levels = {mock_mastery_level(1, "50"), mock_mastery_level(2, "80"),
                             mock_mastery_level(3, "95"), mock_mastery_level(4, "99")};
  response.mastery_vehicles = {
      mock_mastery_vehicle(23297, 4, "IS-4", "ussr", "R90_IS_4M"),
      mock_mastery_vehicle(2849, 3, "IS-3", "ussr", "R19_IS-3"),
      mock_mastery_vehicle(4881, 3, "Tiger I", "germany", "G04_PzVI_Tiger_I"),
  };
  return response;
}

// Returns the shared road's task directly. `state` and `store` go along as references, so both
// must outlive that task.
runtime::Task<Result<api::MedalsResponse>> get_medals(AppState& state,
                                                      session::SessionStore& store) {
  return get_own_list(
      state, store,
      OwnList<api::MedalsResponse>{"/me/medals", api::mock::kMockPauses.medals, &mock_medals});
}

}  // namespace krvn::commands
