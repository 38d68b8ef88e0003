// The web API client: the two base URLs, the shared HTTP client and the mock switches; the one
// way to send an API request and map its answer; the token refresh and game-token calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/errors.hpp"
#include "api/tokens.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "core/error.hpp"
#include "http/engine.hpp"
#include "core/runtime.hpp"

namespace krvn::api {

inline constexpr std::chrono::seconds kApiConnectTimeout{10};
inline constexpr std::chrono::seconds kApiRequestTimeout{30};
inline constexpr std::chrono::seconds kDownloadConnectTimeout{15};
inline constexpr std::chrono::seconds kDownloadReadTimeout{60};

// "MirqLauncher/0.1.25 (Linux)".
std::string user_agent();

// The API client's options: the user agent, 10 s to connect, 30 s for the whole request.
http::ClientOptions api_http_options();
// The download client's options: the user agent, 15 s to connect, 60 s for each read, no limit
// on the whole transfer.
http::ClientOptions download_http_options();

// The API client on the process-wide engine; the error when the engine cannot be made.
Result<http::HttpClient> api_http_client();
// A client for one download job (game files, mods); it shares the process-wide pool.
Result<http::HttpClient> download_client();

// Built once at start-up and never changed; copies share the HTTP client and its pool.
struct ApiClient {
  std::string api_base;  // without trailing '/'
  std::string cdn_base;  // without trailing '/'
  http::HttpClient http{api_http_options()};
  bool mock = false;
  bool mock_cdn = false;  // content-base mock: MOCK_CDN or MOCK_API

  // api_base + path; the path begins with '/'.
  std::string url(std::string_view path) const { return api_base + std::string(path); }
  std::string cdn_url(std::string_view path) const { return cdn_base + std::string(path); }
};

// The client with `api_base_override` (when not empty) or the configured base, every trailing
// '/' removed from both bases; fails when the HTTP engine cannot be made.
Result<ApiClient> make_api_client(std::string_view api_base, std::string_view cdn_base,
                                  std::string_view api_base_override, bool mock, bool mock_cdn);

// A whole answer decoded as T: a 2xx body as T ("null" in place of an empty one), any other
// status through error_from_answer.
template <class T>
Result<T> decode_answer(const http::Response& response) {
  if (!response.success()) return std::unexpected(error_from_answer(response));
  if (common::trim(response.body).empty()) {
    auto value = common::parse<T>("null");
    if (!value) return std::unexpected(error_from_json(value.error()));
    return std::move(*value);
  }
  auto value = common::parse<T>(response.body);
  if (!value) return std::unexpected(bad_response(value.error()));
  return std::move(*value);
}

namespace detail {
template <class T>
runtime::Task<Result<T>> api_send_on(http::HttpClient http, http::Request request) {
  auto response = co_await http.send(std::move(request));
  if (!response) co_return std::unexpected(error_from_http(response.error()));
  co_return decode_answer<T>(*response);
}
}  // namespace detail

// Sends one built request through the API client and maps its answer. T is common::Json for
// the tolerant readers or a record. Never retries, never waits for Retry-After, never logs.
template <class T>
runtime::Task<Result<T>> api_send(const ApiClient& api, http::Request request) {
  return detail::api_send_on<T>(api.http, std::move(request));
}

// The one-time sign-in token for the game client.
struct GameToken {
  std::string login;
  std::string token;
  std::int64_t expires_at = 0;
  std::string login_address;
  std::optional<std::string> relay_login_address;
  bool operator==(const GameToken&) const = default;
};

// POST /auth/refresh {"refresh_token": ...} without Authorization; the new pair, the mapped
// error unchanged, or Other "refresh response has no tokens". Callers hold the refresh lock.
runtime::Task<Result<TokenPair>> api_refresh(const ApiClient& api, std::string refresh_token);

// POST /me/game-token with the access token and no body, decoded as GameToken.
runtime::Task<Result<GameToken>> api_game_token(const ApiClient& api, std::string access_token);

}  // namespace krvn::api

template <>
struct krvn::common::Record<krvn::api::GameToken> {
  using R = krvn::api::GameToken;
  static constexpr std::string_view name = "GameToken";
  static constexpr auto fields = std::make_tuple(
      required("login", &R::login), required("token", &R::token),
      required("expires_at", &R::expires_at), field("login_address", &R::login_address),
      field("relay_login_address", &R::relay_login_address));
};

KRVN_RECORD_EXTERN(krvn::api::GameToken);
