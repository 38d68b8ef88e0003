/*
 * Fetches the mod catalog over HTTP and parses it into records. A transport failure, a non-success
 * status and an unreadable body each come back as an error, and only a success status reaches the
 * parser.
 */
#include "mods/catalog.hpp"

#include <limits>

#include <fmt/format.h>

#include "api/errors.hpp"
#include "common/text.hpp"
#include "session/state.hpp"
#include "http/request.hpp"

namespace krvn::mods {

std::uint64_t total_size(const std::vector<CatalogFile>& files) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (const CatalogFile& file : files) {
    // Compares with the room left, since adding first could wrap: at kMax - 5 a size of 10 exceeds
    // 5 and returns kMax.
    if (file.size > kMax - sum) return kMax;
    sum += file.size;
  }
  return sum;
}

Result<Catalog> parse_catalog(std::string_view body) {
  auto catalog = common::parse_located<Catalog>(common::lossy_utf8(body));
  if (!catalog) return std::unexpected(AppError::other("mods catalog: " + catalog.error()));
  return std::move(*catalog);
}

std::string status_text(std::uint16_t status) { return http::status_or_unknown(status); }

runtime::Task<Result<Catalog>> fetch_mod_catalog(const AppState& state) {
  // The client is copied and the URL built before the first suspension; state is not read after
  // it.
  const http::HttpClient client = state.api.http;
  http::Request request = http::Request::get(state.api.url("/mods"));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(api::error_from_http(response.error()));
  if (!response->success()) {
    co_return std::unexpected(AppError::other("mods catalog: HTTP " + status_text(response->status)));
  }
  co_return parse_catalog(response->body);
}

}  // namespace krvn::mods

// These types match the KRVN_RECORD_EXTERN list in catalog.hpp; change both lists together.
KRVN_RECORD_INSTANTIATE(krvn::mods::CatalogFile);
KRVN_RECORD_INSTANTIATE(krvn::mods::CatalogVersion);
KRVN_RECORD_INSTANTIATE(krvn::mods::CatalogMod);
KRVN_RECORD_INSTANTIATE(krvn::mods::Catalog);
