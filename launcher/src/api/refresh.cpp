#include <chrono>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/mock/pauses.hpp"
#include "api/mock/registry.hpp"
#include "api/server_status.hpp"
#include "api/tokens.hpp"
#include "build_config.hpp"

namespace krvn::api {

namespace {

constexpr std::chrono::milliseconds kMockGameTokenPause{350};
constexpr std::int64_t kMockGameTokenLifetime = 180;  // seconds
constexpr std::uint64_t kMockGameTokenNumber = 0x6b72766e5eed;

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

GameToken mock_game_token(const User& user) {
  std::optional<std::string> relay;
  if (auto info = mock_relay()) relay = info->login_address;
  return GameToken{
      .login = user.login.value_or(user.nickname),
      .token = fmt::format("krvn-{:x}", kMockGameTokenNumber),
      .expires_at = unix_now() + kMockGameTokenLifetime,
      .login_address = fmt::format("{}:{}", build::kGameHost, 20014),
      .relay_login_address = std::move(relay),
  };
}

// By value: the task may be started after the caller's client is gone.
runtime::Task<Result<TokenPair>> refresh_with(ApiClient api, std::string refresh_token) {
  if (api.mock) {
    co_await runtime::sleep_for(mock::kMockPauses.refresh);
    co_return mock::mock_refresh(refresh_token);
  }
  common::Json body = {{"refresh_token", common::lossy_utf8(refresh_token)}};
  // No Authorization header: the refresh token in the body is the credential.
  auto request = http::Request::post(api.url("/auth/refresh"))
                     .json(body.dump(-1, ' ', false, common::Json::error_handler_t::replace));
  auto value = co_await api_send<common::Json>(api, std::move(request));
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto pair = read_token_pair(*value);
  if (!pair) co_return std::unexpected(AppError::other("refresh response has no tokens"));
  if (auto fault = token_pair_fault(*pair)) co_return std::unexpected(bad_response(*fault));
  co_return std::move(*pair);
}

runtime::Task<Result<GameToken>> game_token_with(ApiClient api, std::string access_token) {
  if (api.mock) {
    co_await runtime::sleep_for(kMockGameTokenPause);
    auto user = mock::mock_account_for_token(access_token);
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return mock_game_token(*user);
  }
  auto request = http::Request::post(api.url("/me/game-token")).bearer(access_token);
  co_return co_await api_send<GameToken>(api, std::move(request));
}

}  // namespace

runtime::Task<Result<TokenPair>> api_refresh(const ApiClient& api, std::string refresh_token) {
  return refresh_with(api, std::move(refresh_token));
}

runtime::Task<Result<GameToken>> api_game_token(const ApiClient& api, std::string access_token) {
  return game_token_with(api, std::move(access_token));
}

}  // namespace krvn::api
