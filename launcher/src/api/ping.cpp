#include "api/ping.hpp"

#include <algorithm>
#include <limits>

#include <memory>

#include "api/mock/pauses.hpp"
#include "common/text.hpp"

namespace krvn::api {

using asio::ip::tcp;

std::optional<std::string> trimmed_relay_address(const std::optional<RelayInfo>& relay) {
  if (!relay) return std::nullopt;
  std::string_view address = common::trim(relay->login_address);
  if (address.empty()) return std::nullopt;
  return std::string(address);
}

std::optional<std::string> choose_game_address(bool prefer_relay,
                                               const std::optional<RelayInfo>& relay,
                                               const std::optional<std::string>& login_address) {
  if (prefer_relay) {
    if (auto address = trimmed_relay_address(relay)) return address;
  }
  if (login_address) {
    std::string_view address = common::trim(*login_address);
    if (!address.empty()) return std::string(address);
  }
  return std::nullopt;
}

std::optional<GameEndpoint> split_game_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port_text = address.substr(colon + 1);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return GameEndpoint{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

namespace {

// One attempt's parts, shared by the waiting task and the connecting one and touched only on
// the attempt's strand. The waiter may leave first (time-out); the connector then finishes on
// its own and drops the state.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& strand)
      : resolver(strand), socket(strand), wake(strand) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer wake;
  std::optional<asio::error_code> result;
  bool abandoned = false;
};

runtime::Task<void> connect(std::shared_ptr<Attempt> attempt, std::string host,
                            std::uint16_t port) {
  asio::error_code error;
  if (host.empty()) {
    // An empty name would make getaddrinfo answer with the loopback address; it names no host.
    error = asio::error::host_not_found;
  } else {
    auto [resolve_error, endpoints] = co_await attempt->resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        asio::experimental::as_tuple(asio::use_awaitable));
    error = resolve_error;
    if (!error && !attempt->abandoned) {
      auto [connect_error, endpoint] = co_await asio::async_connect(
          attempt->socket, endpoints, asio::experimental::as_tuple(asio::use_awaitable));
      (void)endpoint;
      error = connect_error;
    }
  }
  asio::error_code ignored;
  attempt->socket.close(ignored);  // opened only to be timed: nothing is sent
  attempt->result = error;
  attempt->wake.cancel();
}

runtime::Task<std::optional<asio::error_code>> race(std::string host, std::uint16_t port,
                                                    std::chrono::milliseconds bound) {
  // Runs on the attempt's strand (see tcp_ping); the connector joins the same one.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(strand);
  attempt->wake.expires_after(bound);
  asio::co_spawn(strand, connect(attempt, std::move(host), port), asio::detached);
  // The connector may already be done (it can run inline up to its first wait).
  if (!attempt->result) {
    co_await attempt->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (!attempt->result) {
    attempt->abandoned = true;
    attempt->resolver.cancel();
    asio::error_code ignored;
    attempt->socket.close(ignored);
  }
  co_return attempt->result;
}

std::uint32_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const auto ms = std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0);
  return static_cast<std::uint32_t>(
      std::min<std::chrono::milliseconds::rep>(ms, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

runtime::Task<std::expected<std::uint32_t, PingFailure>> tcp_ping(std::string host,
                                                                  std::uint16_t port,
                                                                  std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  // The race runs on a strand of its own so the connector and the waiter never touch the
  // attempt at the same time; the caller resumes on its own executor afterwards.
  auto strand = runtime::strand();
  const std::optional<asio::error_code> outcome =
      co_await asio::co_spawn(strand, race(std::move(host), port, bound), asio::use_awaitable);
  if (!outcome) co_return std::unexpected(PingFailure{true, "timed out"});
  if (*outcome) co_return std::unexpected(PingFailure{false, outcome->message()});
  co_return elapsed_millis(start);
}

runtime::Task<std::uint32_t> mock_ping() {
  const auto mark = std::chrono::steady_clock::now();
  const auto jitter = std::chrono::steady_clock::now() - mark;
  const auto n = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(jitter).count() % 1'000'000'000 % 25);
  co_await runtime::sleep_for(mock::kMockPauses.ping);
  co_return 35 + n;
}

}  // namespace krvn::api
