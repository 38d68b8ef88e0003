#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/mock/pauses.hpp"
#include "api/mock/registry.hpp"
#include "api/tokens.hpp"

namespace krvn::api {

namespace {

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

// The launch makes the mock's game token itself and calls this only against a real server.
runtime::Task<Result<GameToken>> game_token_with(ApiClient api, std::string access_token) {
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
