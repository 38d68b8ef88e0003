#include "api/status.hpp"

#include "common/text.hpp"

namespace krvn::api {

namespace {

// Position of "client" in the array form of the document.
constexpr std::size_t kClientIndex = 7;

// The "client" member exactly as the server sent it; its other members (file count, overlays)
// are not part of ClientPublished but are kept for the callers that need them.
Json client_member_of(std::string_view body) {
  Json document = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_object()) {
    auto it = document.find("client");
    return it == document.end() ? Json() : *it;
  }
  if (document.is_array() && document.size() > kClientIndex) return document[kClientIndex];
  return Json();
}

}  // namespace

std::expected<std::optional<RelayInfo>, std::string> read_relay_leniently(const Json& value) {
  if (value.is_null()) return std::nullopt;
  auto relay = common::from_json<RelayInfo>(value);
  // A relay the launcher cannot use must not cost the player the whole status.
  if (!relay) return std::nullopt;
  if (common::trim(relay->login_address).empty()) return std::nullopt;
  return std::optional<RelayInfo>(std::move(*relay));
}

ServerStatus derive_server_status(RawServerStatus raw, const Json& client_member) {
  ServerStatus status;
  status.online = raw.game_available;
  status.players = raw.online;
  status.in_battle = raw.in_battle;
  status.login_address = std::move(raw.login_address);
  status.registration_open = raw.registration_open;
  if (raw.version) {
    status.version = std::move(raw.version);
  } else if (raw.client) {
    status.version = std::move(raw.client->version);
  }
  status.launcher = std::move(raw.launcher);
  status.relay = std::move(raw.relay);
  if (!client_member.is_null()) status.client = client_member;
  return status;
}

std::expected<ServerStatus, std::string> parse_server_status(std::string_view body) {
  auto raw = common::parse<RawServerStatus>(body);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return derive_server_status(std::move(*raw), client_member_of(body));
}

common::OrderedJson server_status_json(const ServerStatus& status) {
  return common::to_json(status);
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::LauncherPolicy);
KRVN_RECORD_INSTANTIATE(krvn::api::RelayInfo);
KRVN_RECORD_INSTANTIATE(krvn::api::ClientPublished);
KRVN_RECORD_INSTANTIATE(krvn::api::RawServerStatus);
KRVN_RECORD_INSTANTIATE(krvn::api::ServerStatus);
