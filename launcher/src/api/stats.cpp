/*
 * Builds sample medals and vehicles for the mock, with icon addresses put together from the
 * arguments and one shared base. The arguments go into the addresses as given, without escaping.
 */
#include "api/stats.hpp"

#include <fmt/format.h>

#include "build_config.hpp"

namespace krvn::api {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::string& asset_base() {
  static const std::string base = std::string(build::kWebPanel) + "/launcher/assets";
  return base;
}

Medal mock_medal(std::string_view block, std::string_view record, std::string_view name,
                 std::string_view descr, bool single, std::uint32_t value) {
  Medal medal;
  medal.block = block;
  medal.record = record;
  medal.name = name;
  medal.descr = descr;
  medal.single = single;
  medal.value = value;
  medal.icon_url = fmt::format("{}/achievement/{}.png", asset_base(), record);
  return medal;
}

Vehicle mock_vehicle(std::uint64_t inv_id, std::uint64_t type_cd, std::string_view key,
                     std::string_view name, std::string_view nation, std::string_view nation_name,
                     std::uint8_t level, std::string_view vehicle_class, bool premium,
                     std::uint8_t mastery) {
  Vehicle v;
  v.inv_id = inv_id;
  v.type_cd = type_cd;
  v.key = key;
  v.name = name;
  v.short_name = std::string(name);
  v.nation = nation;
  v.nation_name = std::string(nation_name);
  v.level = level;
  v.vehicle_class = vehicle_class;
  v.premium = premium;
  v.crew = 4;
  // Just the sample with inventory id 3 is locked.
  v.locked = inv_id == 3;
  v.mastery = mastery;
  // With mastery 0 the badge address stays none. fmt prints a std::uint8_t as a number, so mastery
  // 4 ends in "markOfMastery4.png".
  if (mastery != 0) {
    v.mastery_icon_url = fmt::format("{}/achievement/markOfMastery{}.png", asset_base(), mastery);
  }
  // Nation "a" and key "b" give "<assets>/vehicle/a-b.png"; the key alone would not tell two
  // nations apart.
  v.icon_url = fmt::format("{}/vehicle/{}-{}.png", asset_base(), nation, key);
  v.class_icon_url = fmt::format("{}/classes/{}.png", asset_base(), vehicle_class);
  v.nation_icon_url = fmt::format("{}/nations/{}.png", asset_base(), nation);
  return v;
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::Medal);
KRVN_RECORD_INSTANTIATE(krvn::api::MasteryLevel);
KRVN_RECORD_INSTANTIATE(krvn::api::MasteryVehicle);
KRVN_RECORD_INSTANTIATE(krvn::api::MasteryCounts);
KRVN_RECORD_INSTANTIATE(krvn::api::MedalsResponse);
KRVN_RECORD_INSTANTIATE(krvn::api::Vehicle);
KRVN_RECORD_INSTANTIATE(krvn::api::VehiclesResponse);
