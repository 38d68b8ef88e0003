// Player statistics records: the medals answer of "/me/medals" and the garage answer of
// "/me/vehicles", read strictly and written to the page unchanged, plus the builders of their
// sample entries for the offline mock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"

namespace krvn::api {

// The web panel's icon folder, "<panel>/launcher/assets" without a trailing '/'. Fixed at build
// time: KRVN_API_BASE and KRVN_CDN_BASE do not move it.
const std::string& asset_base();

// The field table below marks block, record and name as required; the other members may be missing
// and have their defaults here.
struct Medal {
  std::string block;
  std::string record;
  std::string name;
  std::string descr;
  bool single = false;
  std::uint32_t value = 0;
  std::optional<std::string> icon_url;
  bool operator==(const Medal&) const = default;
};

// Only `level` is required, so an entry can arrive without a name or an icon.
struct MasteryLevel {
  std::uint8_t level = 0;
  std::string name;
  std::optional<std::string> icon_url;
  bool operator==(const MasteryLevel&) const = default;
};

// Carries two separate pictures: `icon_url` and `mastery_icon_url` are independent, and either can
// be none.
struct MasteryVehicle {
  std::uint64_t type_cd = 0;  // "typeCD"
  std::uint8_t level = 0;
  std::string name;
  std::string nation;
  std::optional<std::string> icon_url;
  std::optional<std::string> mastery_icon_url;
  bool operator==(const MasteryVehicle&) const = default;
};

// None of the four counters is required, so zero can mean either a count of zero or a member that
// was not sent.
struct MasteryCounts {
  std::uint32_t ace = 0;
  std::uint32_t first_class = 0;
  std::uint32_t second_class = 0;
  std::uint32_t third_class = 0;
  bool operator==(const MasteryCounts&) const = default;
};

// No member is required, so an answer with few or no members is still described by the defaults:
// not played, zero counts and empty lists.
struct MedalsResponse {
  std::uint64_t dbid = 0;
  bool has_played = false;
  // Held apart from `medals`; nothing here ties it to the length of that list.
  std::uint32_t total = 0;
  std::vector<Medal> medals;
  // A plain member, not an optional: when the answer has no "mastery", the record still holds four
  // zeros.
  MasteryCounts mastery;
  std::vector<MasteryLevel> mastery_levels;
  std::vector<MasteryVehicle> mastery_vehicles;
  bool operator==(const MedalsResponse&) const = default;
};

// Required are type_cd, name, nation, level and vehicle_class. The optional texts keep "not sent"
// apart from an empty text, while a missing `key` cannot be told from an empty one.
struct Vehicle {
  std::uint64_t inv_id = 0;   // "invID"
  std::uint64_t type_cd = 0;  // "typeCD"
  std::string key;
  std::string name;
  std::optional<std::string> short_name;  // "shortName"
  std::string nation;
  std::optional<std::string> nation_name;  // "nationName"
  std::uint8_t level = 0;
  // `class` is a C++ keyword, so the member has another name and the field table maps it.
  std::string vehicle_class;  // "class"
  bool premium = false;
  std::uint8_t crew = 0;
  bool locked = false;
  std::uint8_t mastery = 0;  // 0: no badge
  std::optional<std::string> mastery_icon_url;
  std::optional<std::string> icon_url;
  std::optional<std::string> class_icon_url;
  std::optional<std::string> nation_icon_url;
  bool operator==(const Vehicle&) const = default;
};

// Key to count, kept (and written) in byte order of the keys; a repeated key keeps the last.
using Tally = std::map<std::string, std::uint32_t>;

// The counts and tallies are stored next to the list they accompany and are not derived from it;
// code that changes `vehicles` has to update them itself.
struct VehiclesResponse {
  std::uint64_t dbid = 0;
  bool has_played = false;
  std::uint32_t count = 0;  // as the server states it
  std::uint32_t slots = 0;
  Tally by_nation;
  Tally by_class;
  // Keys are texts, so byte order applies to levels as well: "10" comes before "2".
  Tally by_level;
  Tally mastery_counts;
  std::vector<Vehicle> vehicles;
  bool operator==(const VehiclesResponse&) const = default;
};

// A sample medal whose icon is <assets>/achievement/<record>.png.
Medal mock_medal(std::string_view block, std::string_view record, std::string_view name,
                 std::string_view descr, bool single, std::uint32_t value);

// A sample garage vehicle with its icon addresses under the assets base.
Vehicle mock_vehicle(std::uint64_t inv_id, std::uint64_t type_cd, std::string_view key,
                     std::string_view name, std::string_view nation, std::string_view nation_name,
                     std::uint8_t level, std::string_view vehicle_class, bool premium,
                     std::uint8_t mastery);

}  // namespace krvn::api

// Ties each JSON name to its member. The order of the tuple is the written order, so moving an
// entry changes the output, and the quoted names have to match the server's spelling.
template <>
struct krvn::common::Record<krvn::api::Medal> {
  using R = krvn::api::Medal;
  static constexpr std::string_view name = "Medal";
  static constexpr auto fields = std::make_tuple(
      required("block", &R::block), required("record", &R::record), required("name", &R::name),
      field("descr", &R::descr), field("single", &R::single), field("value", &R::value),
      field("icon_url", &R::icon_url));
};

template <>
struct krvn::common::Record<krvn::api::MasteryLevel> {
  using R = krvn::api::MasteryLevel;
  static constexpr std::string_view name = "MasteryLevel";
  // A level without a name is accepted, unlike a medal, whose name is required.
  static constexpr auto fields = std::make_tuple(
      required("level", &R::level), field("name", &R::name), field("icon_url", &R::icon_url));
};

template <>
struct krvn::common::Record<krvn::api::MasteryVehicle> {
  using R = krvn::api::MasteryVehicle;
  static constexpr std::string_view name = "MasteryVehicle";
  // "typeCD" keeps the server's mixed case while the other names follow the C++ members.
  static constexpr auto fields = std::make_tuple(
      required("typeCD", &R::type_cd), required("level", &R::level), required("name", &R::name),
      field("nation", &R::nation), field("icon_url", &R::icon_url),
      field("mastery_icon_url", &R::mastery_icon_url));
};

template <>
struct krvn::common::Record<krvn::api::MasteryCounts> {
  using R = krvn::api::MasteryCounts;
  static constexpr std::string_view name = "MasteryCounts";
  // Every entry is optional here, which lets a partial object fill just some of the counters.
  static constexpr auto fields = std::make_tuple(
      field("ace", &R::ace), field("first_class", &R::first_class),
      field("second_class", &R::second_class), field("third_class", &R::third_class));
};

template <>
struct krvn::common::Record<krvn::api::MedalsResponse> {
  using R = krvn::api::MedalsResponse;
  static constexpr std::string_view name = "MedalsResponse";
  // The nested types have their own tables above. A specialization must be declared before its
  // first use, so keep them ahead of this one.
  static constexpr auto fields = std::make_tuple(
      field("dbid", &R::dbid), field("has_played", &R::has_played), field("total", &R::total),
      field("medals", &R::medals), field("mastery", &R::mastery),
      field("mastery_levels", &R::mastery_levels), field("mastery_vehicles", &R::mastery_vehicles));
};

template <>
struct krvn::common::Record<krvn::api::Vehicle> {
  using R = krvn::api::Vehicle;
  static constexpr std::string_view name = "Vehicle";
  // Five names differ from their members: "invID", "typeCD", "shortName", "nationName" and
  // "class". Renaming a C++ member is free, but changing a quoted name changes the format in both
  // directions.
  static constexpr auto fields = std::make_tuple(
      field("invID", &R::inv_id), required("typeCD", &R::type_cd), field("key", &R::key),
      required("name", &R::name), field("shortName", &R::short_name),
      required("nation", &R::nation), field("nationName", &R::nation_name),
      required("level", &R::level), required("class", &R::vehicle_class),
      field("premium", &R::premium), field("crew", &R::crew), field("locked", &R::locked),
      field("mastery", &R::mastery), field("mastery_icon_url", &R::mastery_icon_url),
      field("icon_url", &R::icon_url), field("class_icon_url", &R::class_icon_url),
      field("nation_icon_url", &R::nation_icon_url));
};

template <>
struct krvn::common::Record<krvn::api::VehiclesResponse> {
  using R = krvn::api::VehiclesResponse;
  static constexpr std::string_view name = "VehiclesResponse";
  // The four tallies are maps with free keys, so a nation or class unknown to the launcher needs
  // no change here.
  static constexpr auto fields = std::make_tuple(
      field("dbid", &R::dbid), field("has_played", &R::has_played), field("count", &R::count),
      field("slots", &R::slots), field("by_nation", &R::by_nation), field("by_class", &R::by_class),
      field("by_level", &R::by_level), field("mastery_counts", &R::mastery_counts),
      field("vehicles", &R::vehicles));
};

// These stand after all the specializations because each names a type whose table must already be
// declared; stats.cpp holds the matching instantiations, and a new record needs a line in both
// places.
KRVN_RECORD_EXTERN(krvn::api::Medal);
KRVN_RECORD_EXTERN(krvn::api::MasteryLevel);
KRVN_RECORD_EXTERN(krvn::api::MasteryVehicle);
KRVN_RECORD_EXTERN(krvn::api::MasteryCounts);
KRVN_RECORD_EXTERN(krvn::api::MedalsResponse);
KRVN_RECORD_EXTERN(krvn::api::Vehicle);
KRVN_RECORD_EXTERN(krvn::api::VehiclesResponse);
