/*
 * Answers the garage command, either from the server or from a fixed sample. get_vehicles
 * describes the request to get_own_list as a path, a mock pause and a builder function, and
 * mock_garage is that builder. It fills the sample vehicles in first and then derives the tallies
 * from them.
 */
#include "commands/garage.hpp"

#include <chrono>

#include "commands/own_list.hpp"

namespace krvn::commands {
namespace {

constexpr std::chrono::milliseconds kMockGaragePause{350};
// Reported as the garage's count without measuring the list, so it must change together with the
// rows of sample_vehicles.
constexpr std::uint32_t kMockGarageCount = 14;
constexpr std::uint32_t kMockGarageSlots = 16;

std::vector<api::Vehicle> sample_vehicles() {
  using api::mock_vehicle;
  return {
      mock_vehicle(1, 23297, "R90_IS_4M", "IS-4", "ussr", "U.S.S.R.", 10, "heavyTank", false, 4),
      mock_vehicle(2, 2849, "R19_IS-3", "IS-3", "ussr", "U.S.S.R.", 8, "heavyTank", false, 3),
      mock_vehicle(3, 3105, "R04_T-34", "T-34", "ussr", "U.S.S.R.", 5, "mediumTank", false, 2),
      mock_vehicle(4, 3329, "MS-1", "MS-1", "ussr", "U.S.S.R.", 1, "lightTank", false, 0),
      mock_vehicle(5, 5137, "G42_Maus", "Maus", "germany", "Germany", 10, "heavyTank", false, 1),
      mock_vehicle(6, 5889, "G16_PzVIB_Tiger_II", "Tiger II", "germany", "Germany", 8, "heavyTank",
                   false, 0),
      mock_vehicle(7, 4881, "G04_PzVI_Tiger_I", "Tiger I", "germany", "Germany", 7, "heavyTank",
                   false, 3),
      mock_vehicle(8, 6177, "G05_StuG_40_AusfG", "StuG III G", "germany", "Germany", 5, "AT-SPG",
                   false, 0),
      mock_vehicle(9, 2593, "A05_M4_Sherman", "M4 Sherman", "usa", "U.S.A.", 5, "mediumTank", false,
                   1),
      mock_vehicle(10, 2321, "A21_T14", "T14", "usa", "U.S.A.", 5, "heavyTank", true, 0),
      mock_vehicle(11, 4113, "A11_T1_Cunningham", "T1 Cunningham", "usa", "U.S.A.", 1, "lightTank",
                   false, 0),
      mock_vehicle(12, 7441, "GB08_Churchill_I", "Churchill I", "uk", "U.K.", 5, "heavyTank", false,
                   0),
      mock_vehicle(13, 12801, "F10_AMX_50B", "AMX 50 B", "france", "France", 10, "heavyTank", false,
                   0),
      mock_vehicle(14, 13857, "F07_Lorraine155_51", "Lorraine 155 51", "france", "France", 8, "SPG",
                   false, 0),
  };
}

}  // namespace

api::VehiclesResponse mock_garage(std::uint64_t dbid) {
  api::VehiclesResponse garage;
  garage.dbid = dbid;
  garage.has_played = true;
  garage.count = kMockGarageCount;
  garage.slots = kMockGarageSlots;
  garage.vehicles = sample_vehicles();
  // Tallies come from the rows themselves, so an edited sample keeps them in step. Levels are
  // keyed by their decimal text: rows 1, 5 and 13 are level 10, which leaves by_level["10"] at 3.
  for (const api::Vehicle& v : garage.vehicles) {
    ++garage.by_nation[v.nation];
    ++garage.by_class[v.vehicle_class];
    ++garage.by_level[std::to_string(v.level)];
    // Vehicles with mastery 0 get no entry, so these counts may add up to less than the number of
    // vehicles.
    if (v.mastery != 0) ++garage.mastery_counts[std::to_string(v.mastery)];
  }
  return garage;
}

// Not a coroutine: it returns the task of get_own_list directly, and the path, pause and builder
// travel in the OwnList value.
runtime::Task<Result<api::VehiclesResponse>> get_vehicles(AppState& state,
                                                          session::SessionStore& store) {
  return get_own_list(
      state, store, OwnList<api::VehiclesResponse>{"/me/vehicles", kMockGaragePause, &mock_garage});
}

}  // namespace krvn::commands
