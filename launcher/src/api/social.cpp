/*
 * Reads friend and search answers from text and writes them as ordered JSON, both by way of the
 * Record field tables in the header. sort_friends works on a parsed list and is not called by the
 * readers or writers here, so a caller that wants that order must ask for it.
 */
#include "api/social.hpp"

#include <algorithm>

namespace krvn::api {

std::expected<FriendsResponse, std::string> read_friends_response(std::string_view text) {
  return common::parse<FriendsResponse>(text);
}

std::expected<Friend, std::string> read_friend(std::string_view text) {
  return common::parse<Friend>(text);
}

std::expected<SearchResponse, std::string> read_search_response(std::string_view text) {
  return common::parse<SearchResponse>(text);
}

common::OrderedJson write_friend(const Friend& entry) { return common::to_json(entry); }

void write_friend_clan_entry(common::OrderedJson& object, const std::optional<FriendClan>& clan) {
  object["clan"] = common::to_json(clan);
}

common::OrderedJson friends_response_json(const FriendsResponse& response) {
  return common::to_json(response);
}

common::OrderedJson search_response_json(const SearchResponse& response) {
  return common::to_json(response);
}

void sort_friends(std::vector<Friend>& friends) {
  std::stable_sort(friends.begin(), friends.end(), [](const Friend& a, const Friend& b) {
    if (a.online != b.online) return a.online;
    // Reached only when both are equally online; the one not in battle wins.
    if (a.in_battle != b.in_battle) return !a.in_battle;
    if (a.last_online.has_value() != b.last_online.has_value()) return a.last_online.has_value();
    // Two entries without a time count as equal, which a strict ordering needs and which leaves
    // them in their incoming order.
    if (!a.last_online) return false;
    // std::string compares as unsigned bytes (char_traits<char>::compare), a prefix smaller.
    return *a.last_online > *b.last_online;
  });
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::FriendClan);
KRVN_RECORD_INSTANTIATE(krvn::api::FriendVehicle);
KRVN_RECORD_INSTANTIATE(krvn::api::Friend);
KRVN_RECORD_INSTANTIATE(krvn::api::FriendsResponse);
KRVN_RECORD_INSTANTIATE(krvn::api::PlayerHit);
KRVN_RECORD_INSTANTIATE(krvn::api::SearchResponse);
