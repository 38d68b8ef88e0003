// The game's login address (the server's own or the relay's) and the ping: the time one TCP
// connection to it takes to open. Nothing is sent on the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/status.hpp"
#include "core/runtime.hpp"

namespace krvn::api {

inline constexpr std::chrono::milliseconds kPingTimeout{3000};

// The relay's login address trimmed; none without a relay or for a blank address.
std::optional<std::string> trimmed_relay_address(const std::optional<RelayInfo>& relay);

// The relay address when preferred and usable, else the trimmed login address when not blank.
std::optional<std::string> choose_game_address(bool prefer_relay,
                                               const std::optional<RelayInfo>& relay,
                                               const std::optional<std::string>& login_address);

struct GameEndpoint {
  std::string host;  // may be empty or hold colons itself
  std::uint16_t port = 0;
  bool operator==(const GameEndpoint&) const = default;
};

// Splits "host:port" at the last colon; none without a colon or when the port is not an
// optional '+' and 1 to 5 ASCII digits up to 65535.
std::optional<GameEndpoint> split_game_address(std::string_view address);

struct PingFailure {
  bool timed_out = false;  // the bound passed first
  std::string text;        // the connection's error text otherwise
};

// Milliseconds until a TCP connection to host:port is open (name resolution included), under
// one bound for the whole attempt. The connection is closed at once without data.
runtime::Task<std::expected<std::uint32_t, PingFailure>> tcp_ping(
    std::string host, std::uint16_t port, std::chrono::milliseconds bound = kPingTimeout);

// The offline ping: 35 to 59 ms after the mock's pause, varying with clock jitter.
runtime::Task<std::uint32_t> mock_ping();

}  // namespace krvn::api
