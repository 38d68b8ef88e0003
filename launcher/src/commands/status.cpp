/*
 * Supplies the server status and the game ping to the page. A failed status request is replaced by
 * an offline status, and a failed connection becomes an empty ping, so neither reaches the page as
 * an error. The ping uses the relay information and login address already cached in the state and
 * does not request them itself.
 */
#include "commands/status.hpp"

#include "session/server_status.hpp"
#include "logging/logging.hpp"
#include "core/settings.hpp"

namespace krvn::commands {

namespace {

constexpr std::string_view kStatusTarget = "krvn_launcher_lib::commands::status";

}  // namespace

runtime::Task<api::ServerStatus> current_status(AppState& state) {
  auto status = co_await session::server_status(state);
  if (status) co_return std::move(*status);
  KRVN_DEBUG(kStatusTarget, "status unavailable: {}", status.error().display());
  // Read after the failure: the values of the last good status, whoever fetched it.
  co_return session::offline_status(state);
}

runtime::Task<Result<common::OrderedJson>> fetch_status(AppState& state) {
  co_return api::server_status_json(co_await current_status(state));
}

runtime::Task<Result<std::optional<std::uint32_t>>> ping_game(AppState& state,
                                                              std::chrono::milliseconds bound) {
  // The mock answers before the settings are loaded, so a store error cannot reach it.
  if (state.config.mock) co_return co_await api::mock_ping();

  auto settings = load_settings();
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  const std::optional<std::string> chosen = api::choose_game_address(
      settings->use_relay, session::cached_relay_info(state), session::cached_login_address(state));
  std::optional<api::GameEndpoint> target;
  // Splitting may fail too; `target` then stays empty, just as when no address was chosen.
  if (chosen) target = api::split_game_address(*chosen);
  // No usable address: the configured pair, both parts of it.
  if (!target) target = api::GameEndpoint{state.config.game_host, state.config.game_port};

  auto millis = co_await api::tcp_ping(target->host, target->port, bound);
  if (millis) co_return std::optional<std::uint32_t>(*millis);
  // A timeout is left out of the log; other failures are logged. Both end in the same empty
  // answer.
  if (!millis.error().timed_out) {
    KRVN_DEBUG(kStatusTarget, "ping {}:{} failed: {}", target->host, target->port, millis.error().text);
  }
  // A successful Result around an empty optional, which measure_ping passes to the page as null.
  co_return std::optional<std::uint32_t>();
}

runtime::Task<Result<common::OrderedJson>> measure_ping(AppState& state) {
  auto millis = co_await ping_game(state);
  if (!millis) co_return std::unexpected(std::move(millis.error()));
  co_return common::to_json(*millis);
}

}  // namespace krvn::commands
