/*
 * Fetches the news list and falls back to the stored one when the call fails. A fresh list is
 * sorted, written to the cache and returned; a failed call returns the cache together with the
 * error text, which the JSON form passes to the page.
 */
#include "commands/news.hpp"

#include <algorithm>

#include "api/news.hpp"
#include "core/config.hpp"
#include "logging/logging.hpp"

namespace krvn::commands {

namespace {

constexpr std::string_view kNewsTarget = "krvn_launcher_lib::commands::news";

void cache_fresh_list(const std::vector<api::NewsItem>& items) {
  auto folder = app_data_dir();
  if (!folder) return;  // no data folder: no cache, by design silent
  // A failed write is only logged, because the fresh list can still be shown.
  if (auto written = api::write_news_cache(*folder, items); !written) {
    KRVN_WARN(kNewsTarget, "cannot write news cache: {}", written.error());
  }
}

std::vector<api::NewsItem> cached_list() {
  auto folder = app_data_dir();
  if (!folder) return {};
  return api::read_news_cache(*folder);
}

}  // namespace

common::OrderedJson news_response_json(const NewsResponse& response) {
  common::OrderedJson out = common::OrderedJson::object();
  out["items"] = common::to_json(response.items);
  out["from_cache"] = response.from_cache;
  // The key follows from_cache alone, so a cached response without a text still gets an empty
  // string.
  if (response.from_cache) out["error"] = common::to_json(response.error.value_or(""));
  return out;
}

runtime::Task<NewsResponse> fetch_news_response(AppState& state,
                                                std::optional<std::uint64_t> limit) {
  // An absent limit becomes 10, 0 becomes 1 and 200 becomes 50.
  const std::uint64_t count =
      std::clamp<std::uint64_t>(limit.value_or(kDefaultNewsLimit), 1, kMaxNewsLimit);
  auto fresh = co_await api::api_get_news(state.api, count);
  if (fresh) {
    // Sorted before it is stored, so the cache can later be served without sorting.
    api::sort_news(*fresh);
    cache_fresh_list(*fresh);
    co_return NewsResponse{std::move(*fresh), false, std::nullopt};
  }
  const std::string error = fresh.error().display();
  KRVN_WARN(kNewsTarget, "news unavailable ({}); serving cache", error);
  // Served as stored: neither sorted again nor cut to the count.
  co_return NewsResponse{cached_list(), true, error};
}

runtime::Task<Result<common::OrderedJson>> fetch_news(AppState& state,
                                                      std::optional<std::uint64_t> limit) {
  co_return news_response_json(co_await fetch_news_response(state, limit));
}

}  // namespace krvn::commands
