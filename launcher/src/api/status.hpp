// The web API's status document and the network status derived from it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/record.hpp"

namespace krvn::api {

using Json = common::Json;

struct LauncherPolicy {
  std::optional<std::string> latest;
  std::optional<std::string> min_version;
  bool mandatory = false;
  std::optional<std::string> channel;
  bool operator==(const LauncherPolicy&) const = default;
};

struct RelayInfo {
  std::string name;
  std::string login_address;  // host:port, kept exactly as received
  std::optional<std::string> voice_host;
  bool operator==(const RelayInfo&) const = default;
};

struct ClientPublished {
  std::optional<std::string> version;
  bool operator==(const ClientPublished&) const = default;
};

// The answer of "/server/status".
struct RawServerStatus {
  bool game_available = false;
  std::uint32_t online = 0;
  std::uint32_t in_battle = 0;
  std::optional<std::string> login_address;
  bool registration_open = true;
  std::optional<std::string> version;
  std::optional<LauncherPolicy> launcher;
  std::optional<ClientPublished> client;
  std::optional<RelayInfo> relay;  // read leniently: anything unusable is no relay
  bool operator==(const RawServerStatus&) const = default;
};

// The status as the launcher and the page see it.
struct ServerStatus {
  bool online = false;        // the answer's game_available
  std::uint32_t players = 0;  // the answer's online count
  std::uint32_t in_battle = 0;
  std::optional<std::string> login_address;
  bool registration_open = true;
  std::optional<std::string> version;
  std::optional<LauncherPolicy> launcher;
  std::optional<RelayInfo> relay;
  std::optional<Json> client;  // the answer's "client" as received; never written
  bool operator==(const ServerStatus&) const = default;
};

// The relay member's reader: null, a value that is not a usable RelayInfo, or a relay whose
// login address is blank all give no relay; it never fails.
std::expected<std::optional<RelayInfo>, std::string> read_relay_leniently(const Json& value);

// Builds the status from the document and its "client" member (null when absent).
ServerStatus derive_server_status(RawServerStatus raw, const Json& client_member);

// Reads the body of "/server/status" and derives the status; the error is the reader's text.
std::expected<ServerStatus, std::string> parse_server_status(std::string_view body);

// The compact JSON form sent to the page.
common::OrderedJson server_status_json(const ServerStatus& status);

}  // namespace krvn::api

template <>
struct krvn::common::Record<krvn::api::LauncherPolicy> {
  using R = krvn::api::LauncherPolicy;
  static constexpr std::string_view name = "LauncherPolicy";
  static constexpr auto fields =
      std::make_tuple(field("latest", &R::latest), field("min_version", &R::min_version),
                      field("mandatory", &R::mandatory), field("channel", &R::channel));
};

template <>
struct krvn::common::Record<krvn::api::RelayInfo> {
  using R = krvn::api::RelayInfo;
  static constexpr std::string_view name = "RelayInfo";
  static constexpr auto fields =
      std::make_tuple(required("name", &R::name), required("login_address", &R::login_address),
                      field("voice_host", &R::voice_host));
};

template <>
struct krvn::common::Record<krvn::api::ClientPublished> {
  using R = krvn::api::ClientPublished;
  static constexpr std::string_view name = "ClientPublished";
  static constexpr auto fields = std::make_tuple(field("version", &R::version));
};

template <>
struct krvn::common::Record<krvn::api::RawServerStatus> {
  using R = krvn::api::RawServerStatus;
  static constexpr std::string_view name = "RawServerStatus";
  static constexpr auto fields = std::make_tuple(
      field("game_available", &R::game_available), field("online", &R::online, kNullDefault),
      field("in_battle", &R::in_battle, kNullDefault), field("login_address", &R::login_address),
      field("registration_open", &R::registration_open), field("version", &R::version),
      field("launcher", &R::launcher), field("client", &R::client),
      custom("relay", &R::relay, &krvn::api::read_relay_leniently));
};

template <>
struct krvn::common::Record<krvn::api::ServerStatus> {
  using R = krvn::api::ServerStatus;
  static constexpr std::string_view name = "ServerStatus";
  static constexpr auto fields = std::make_tuple(
      field("online", &R::online), field("players", &R::players), field("in_battle", &R::in_battle),
      field("login_address", &R::login_address), field("registration_open", &R::registration_open),
      field("version", &R::version), field("launcher", &R::launcher), field("relay", &R::relay),
      field("client", &R::client, kSkipWrite));
};

KRVN_RECORD_EXTERN(krvn::api::LauncherPolicy);
KRVN_RECORD_EXTERN(krvn::api::RelayInfo);
KRVN_RECORD_EXTERN(krvn::api::ClientPublished);
KRVN_RECORD_EXTERN(krvn::api::RawServerStatus);
KRVN_RECORD_EXTERN(krvn::api::ServerStatus);
