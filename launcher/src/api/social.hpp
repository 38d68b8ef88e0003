// Friends and player-search records: the answers of "/me/friends" and "/players/search", read
// strictly and written to the page with every member in its fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"

namespace krvn::api {

struct FriendClan {
  std::string abbrev;  // the clan's short tag
  std::optional<std::string> name;
  bool operator==(const FriendClan&) const = default;
};

struct FriendVehicle {
  std::uint64_t type_cd = 0;  // "typeCD"
  std::string name;
  std::string nation;
  std::uint8_t level = 0;
  std::optional<std::string> icon_url;
  bool operator==(const FriendVehicle&) const = default;
};

struct Friend {
  std::uint64_t dbid = 0;
  std::string nick;
  bool online = false;
  bool in_battle = false;
  std::optional<FriendVehicle> vehicle;
  std::optional<std::string> last_online;  // passed on as received, never parsed
  std::optional<FriendClan> clan;
  std::optional<std::int64_t> global_rating;
  std::optional<std::string> source;
  std::optional<std::string> online_changed_at;
  std::optional<std::string> since;
  bool operator==(const Friend&) const = default;
};

struct FriendsResponse {
  std::uint64_t dbid = 0;
  bool has_played = true;
  std::uint32_t count = 0;   // as the server states it, never recounted
  std::uint32_t online = 0;  // likewise
  std::optional<std::uint32_t> limit;
  std::vector<Friend> friends;
  bool operator==(const FriendsResponse&) const = default;
};

struct PlayerHit {
  std::uint64_t dbid = 0;
  std::string nick;
  bool online = false;
  std::optional<FriendClan> clan;
  bool operator==(const PlayerHit&) const = default;
};

struct SearchResponse {
  std::vector<PlayerHit> players;
  bool operator==(const SearchResponse&) const = default;
};

// Whole-answer readers; the error is the reader's text, which callers report as "bad response".
std::expected<FriendsResponse, std::string> read_friends_response(std::string_view text);
std::expected<Friend, std::string> read_friend(std::string_view text);
std::expected<SearchResponse, std::string> read_search_response(std::string_view text);

// The page forms: every member, in order, none written as null.
common::OrderedJson write_friend(const Friend& entry);
// Sets the member "clan" of `object`: null or {"abbrev", "name"}.
void write_friend_clan_entry(common::OrderedJson& object, const std::optional<FriendClan>& clan);
common::OrderedJson friends_response_json(const FriendsResponse& response);
common::OrderedJson search_response_json(const SearchResponse& response);

// Online first, then not in battle before in battle, then the newest `last_online` text (byte
// order; none last). Stable.
void sort_friends(std::vector<Friend>& friends);

}  // namespace krvn::api

template <>
struct krvn::common::Record<krvn::api::FriendClan> {
  using R = krvn::api::FriendClan;
  static constexpr std::string_view name = "FriendClan";
  static constexpr auto fields =
      std::make_tuple(required("abbrev", &R::abbrev), field("name", &R::name));
};

template <>
struct krvn::common::Record<krvn::api::FriendVehicle> {
  using R = krvn::api::FriendVehicle;
  static constexpr std::string_view name = "FriendVehicle";
  static constexpr auto fields = std::make_tuple(
      field("typeCD", &R::type_cd), required("name", &R::name), field("nation", &R::nation),
      field("level", &R::level), field("icon_url", &R::icon_url));
};

template <>
struct krvn::common::Record<krvn::api::Friend> {
  using R = krvn::api::Friend;
  static constexpr std::string_view name = "Friend";
  static constexpr auto fields = std::make_tuple(
      required("dbid", &R::dbid), required("nick", &R::nick), field("online", &R::online),
      field("in_battle", &R::in_battle), field("vehicle", &R::vehicle),
      field("last_online", &R::last_online), field("clan", &R::clan),
      field("global_rating", &R::global_rating), field("source", &R::source),
      field("online_changed_at", &R::online_changed_at), field("since", &R::since));
};

template <>
struct krvn::common::Record<krvn::api::FriendsResponse> {
  using R = krvn::api::FriendsResponse;
  static constexpr std::string_view name = "FriendsResponse";
  static constexpr auto fields = std::make_tuple(
      field("dbid", &R::dbid), field("has_played", &R::has_played), field("count", &R::count),
      field("online", &R::online), field("limit", &R::limit), field("friends", &R::friends));
};

template <>
struct krvn::common::Record<krvn::api::PlayerHit> {
  using R = krvn::api::PlayerHit;
  static constexpr std::string_view name = "PlayerHit";
  static constexpr auto fields =
      std::make_tuple(required("dbid", &R::dbid), required("nick", &R::nick),
                      field("online", &R::online), field("clan", &R::clan));
};

template <>
struct krvn::common::Record<krvn::api::SearchResponse> {
  using R = krvn::api::SearchResponse;
  static constexpr std::string_view name = "SearchResponse";
  static constexpr auto fields = std::make_tuple(field("players", &R::players));
};

KRVN_RECORD_EXTERN(krvn::api::FriendClan);
KRVN_RECORD_EXTERN(krvn::api::FriendVehicle);
KRVN_RECORD_EXTERN(krvn::api::Friend);
KRVN_RECORD_EXTERN(krvn::api::FriendsResponse);
KRVN_RECORD_EXTERN(krvn::api::PlayerHit);
KRVN_RECORD_EXTERN(krvn::api::SearchResponse);
