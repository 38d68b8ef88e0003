/*
 * Fetches the server status, or makes one up in mock mode, and turns a status into the value of
 * the page's event. api_server_status either pauses and calls mock_server_status with the current
 * second, or sends one GET and gives the raw body to parse_server_status. For the event,
 * server_status_event_json writes the plain members itself and leaves "launcher" and "relay" to
 * their own writers. Absent optional values are written as null, not left out.
 */
#include "api/server_status.hpp"

#include <chrono>

#include "api/client.hpp"
#include "api/client_manifest.hpp"
#include "api/errors.hpp"
#include "api/mock/pauses.hpp"
#include "build_config.hpp"
#include "common/text.hpp"
#include "core/config.hpp"

namespace krvn::api {

namespace {

using common::Json;

// The network's relay for players who cannot reach the game server directly.
constexpr std::string_view kRelayHost = "nl.relay.korvane.pro";

std::string with_game_port(std::string_view host) {
  return std::string(host) + ":" + std::to_string(kDefaultGamePort);
}

// nlohmann's dump throws on invalid UTF-8 by default, hence the conversion before a text enters
// the value.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(common::lossy_utf8(*text)) : Json(nullptr);
}

std::uint64_t wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::optional<RelayInfo> mock_relay() {
  // An unset variable, invalid UTF-8 or any other text keeps the relay; the match is
  // case-sensitive, so "OFF" does not remove it.
  if (std::optional<std::string> value = process_env("MOCK_RELAY");
      value && common::is_valid_utf8(*value)) {
    const std::string_view v = common::trim(*value);
    if (v == "null" || v == "off" || v == "0") return std::nullopt;
  }
  return RelayInfo{"NL", with_game_port(kRelayHost), std::string(kRelayHost)};
}

ServerStatus mock_server_status(std::uint64_t unix_seconds) {
  // Taken once, so the status and its "client" object name the same version.
  const std::string version = mock_client_version();
  ServerStatus status;
  status.online = true;
  // The figures vary with the second but are repeatable: players stay within 1240 to 1276 and
  // in_battle within 380 to 390. Second 100 gives 1266 and 381.
  status.players = static_cast<std::uint32_t>(unix_seconds % 37 + 1240);
  status.in_battle = static_cast<std::uint32_t>(unix_seconds % 11 + 380);
  status.login_address = with_game_port(build::kGameHost);
  status.registration_open = true;
  status.version = version;
  status.relay = mock_relay();
  status.client = Json{
      {"version", common::lossy_utf8(version)},
      {"file_count", 11},
      {"overlays", Json::array({Json{{"id", "lang.en"}}, Json{{"id", "lang.ru"}, {"file_count", 2}},
                                Json{{"id", "dxvk"}, {"file_count", 2}}})},
  };
  return status;
}

runtime::Task<Result<ServerStatus>> api_server_status(const ApiClient& client) {
  if (client.mock) {
    co_await runtime::sleep_for(mock::kMockPauses.status);
    co_return mock_server_status(wall_clock_seconds());
  }

  // The status is read from the body text itself, not from a parsed value: a repeated member
  // must fail it and "client" is kept exactly as sent. The answer mapping is the shared one.
  auto response = co_await client.http.send(http::Request::get(client.url("/server/status")));
  if (!response) co_return std::unexpected(error_from_http(response.error()));
  if (!response->success()) co_return std::unexpected(error_from_answer(*response));
  // A blank body is handed over as the JSON text null, so the parser judges it like a null that
  // was sent. The view may point into `response`, which has to stay alive until parsing is done.
  const std::string_view body =
      common::trim(response->body).empty() ? std::string_view("null") : response->body;
  auto status = parse_server_status(body);
  if (!status) co_return std::unexpected(bad_response(status.error()));
  co_return std::move(*status);
}

void write_launcher_policy_entry(Json& object, const std::optional<LauncherPolicy>& policy) {
  // Parentheses matter here: with braces nlohmann may build an array holding a null.
  Json value(nullptr);
  if (policy) {
    value = Json::object();
    value["latest"] = text_or_null(policy->latest);
    value["min_version"] = text_or_null(policy->min_version);
    value["mandatory"] = policy->mandatory;
    value["channel"] = text_or_null(policy->channel);
  }
  object["launcher"] = std::move(value);
}

// Replaces any "relay" already in `object`. Within a relay only "voice_host" can be null.
void write_relay_info_entry(Json& object, const std::optional<RelayInfo>& relay) {
  Json value(nullptr);
  if (relay) {
    value = Json::object();
    value["name"] = common::lossy_utf8(relay->name);
    value["login_address"] = common::lossy_utf8(relay->login_address);
    value["voice_host"] = text_or_null(relay->voice_host);
  }
  object["relay"] = std::move(value);
}

// `client` is not copied into the event value.
Json server_status_event_json(const ServerStatus& status) {
  Json object = Json::object();
  object["online"] = status.online;
  object["players"] = status.players;
  object["in_battle"] = status.in_battle;
  object["login_address"] = text_or_null(status.login_address);
  object["registration_open"] = status.registration_open;
  object["version"] = text_or_null(status.version);
  write_launcher_policy_entry(object, status.launcher);
  write_relay_info_entry(object, status.relay);
  return object;
}

}  // namespace krvn::api
