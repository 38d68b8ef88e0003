#include "api/client_manifest.hpp"

#include <exception>
#include <map>

#include <fmt/format.h>

#include "api/mock/content.hpp"
#include "api/mock/guarded.hpp"
#include "api/mock/pauses.hpp"
#include "core/config.hpp"

namespace krvn::api {

namespace {

constexpr std::string_view kDefaultMockVersion = "0.9.22";

using ManifestCache = mock::Guarded<std::map<std::string, Manifest, std::less<>>>;

ManifestCache& mock_manifest_cache() {
  static ManifestCache cache;
  return cache;
}

std::optional<Manifest> cached_manifest(const std::string& version) {
  auto cache = mock_manifest_cache().lock();
  if (cache.poisoned()) return std::nullopt;  // counts as a miss
  auto it = cache->find(version);
  if (it == cache->end()) return std::nullopt;
  return it->second;
}

void store_manifest(const std::string& version, const Manifest& manifest) {
  auto cache = mock_manifest_cache().lock();
  if (cache.poisoned()) return;
  cache->insert_or_assign(version, manifest);
}

using BuildResult = std::expected<Manifest, std::string>;

// Hashing 30 MB of mock content would stall a runtime worker; the blocking pool takes it. The
// task is made outside any coroutine so that no lambda temporary lives in a co_await operand.
runtime::Task<BuildResult> build_on_pool(std::string version) {
  return runtime::run_blocking([version = std::move(version)]() -> BuildResult {
    try {
      return mock::build_mock_manifest(version);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
}

runtime::Task<Result<Manifest>> mock_manifest() {
  co_await runtime::sleep_for(mock::kMockPauses.manifest);
  const std::string version = mock_client_version();
  if (auto hit = cached_manifest(version)) co_return std::move(*hit);

  BuildResult built = std::unexpected(std::string("unknown error"));
  try {
    built = co_await build_on_pool(version);
  } catch (const std::exception& e) {  // the job was cancelled or could not run
    built = std::unexpected(std::string(e.what()));
  }
  if (!built) {
    co_return std::unexpected(
        AppError::other(fmt::format("mock manifest task: {}", built.error())));
  }
  store_manifest(version, *built);
  co_return std::move(*built);
}

}  // namespace

std::string mock_client_version() {
  std::optional<std::string> value = process_env("MOCK_CLIENT_VERSION");
  if (!value || value->empty() || !common::is_valid_utf8(*value)) {
    return std::string(kDefaultMockVersion);
  }
  return std::move(*value);
}

runtime::Task<Result<Manifest>> api_manifest(const ApiClient& client) {
  if (client.mock_cdn) co_return co_await mock_manifest();

  // The one answer that grows with the client (about 150 bytes a file): the cap of the other
  // answers would refuse a client of some 55,000 files.
  http::ClientOptions options = client.http.options();
  options.max_body_bytes = kMaxManifestBytes;
  auto engine = client.http.engine();
  if (!engine) co_return std::unexpected(error_from_http(engine.error()));
  auto manifest = co_await detail::api_send_on<Manifest>(
      http::HttpClient(std::move(options), *engine),
      http::Request::get(client.cdn_url("/client/manifest.json")));
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  resolve_manifest(*manifest, client.cdn_base);
  co_return std::move(*manifest);
}

}  // namespace krvn::api
