/*
 * Builds the two kinds of HTTP client and the ApiClient value around them. Both kinds take their
 * options from the functions here and their engine from one shared source, so they differ only in
 * timeouts and raw content. An engine that cannot be made comes back as an AppError before a
 * client exists.
 */
#include "api/client.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/platform.hpp"

namespace krvn::api {

namespace {

Result<http::HttpClient> client_with(http::ClientOptions options) {
  auto engine = http::shared_engine();
  if (!engine) return std::unexpected(error_from_http(engine.error()));
  return http::HttpClient(std::move(options), std::move(*engine));
}

}  // namespace

std::string user_agent() {
  return fmt::format("MirqLauncher/{} ({})", build::kLauncherVersion, common::kOsName);
}

http::ClientOptions api_http_options() {
  http::ClientOptions options;
  options.user_agent = user_agent();
  options.timeouts = {.connect = kApiConnectTimeout, .total = kApiRequestTimeout, .read = {}};
  return options;
}

http::ClientOptions download_http_options() {
  http::ClientOptions options;
  options.user_agent = user_agent();
  // A slow but moving download may run for hours, so only a stalled read ends it, not the total
  // time.
  options.timeouts = {
      .connect = kDownloadConnectTimeout, .total = {}, .read = kDownloadReadTimeout};
  options.raw_content = true;
  return options;
}

Result<http::HttpClient> api_http_client() { return client_with(api_http_options()); }

Result<http::HttpClient> download_client() { return client_with(download_http_options()); }

Result<ApiClient> make_api_client(std::string_view api_base, std::string_view cdn_base,
                                  std::string_view api_base_override, bool mock, bool mock_cdn) {
  auto http = api_http_client();
  if (!http) return std::unexpected(std::move(http.error()));
  // Stripping the bases lets url() append a path that begins with '/' without doubling it. Mocking
  // the API also turns on the mock content base, but not the reverse.
  return ApiClient{
      .api_base = std::string(
          common::strip_trailing_slashes(api_base_override.empty() ? api_base : api_base_override)),
      .cdn_base = std::string(common::strip_trailing_slashes(cdn_base)),
      .http = std::move(*http),
      .mock = mock,
      .mock_cdn = mock_cdn || mock,
  };
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::GameToken);
