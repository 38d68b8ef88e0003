// An AppState for command tests: the API pointed at a local base (or mocked), nothing else set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"  // asio, with the runtime's settings
#include "session/state.hpp"

namespace krvn::testing {

inline std::unique_ptr<AppState> make_state(const std::string& api_base, bool mock = false) {
  Config config;
  config.api_base = api_base;
  config.cdn_base = api_base;
  config.game_host = "127.0.0.1";
  config.mock = mock;
  config.mock_cdn = mock;
  api::ApiClient client;
  client.api_base = api_base;
  client.cdn_base = api_base;
  client.mock = mock;
  client.mock_cdn = mock;
  return std::make_unique<AppState>(std::move(config), std::move(client), nullptr);
}

// A loopback port that nothing listens on (bound for a moment, then closed).
inline std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace krvn::testing
