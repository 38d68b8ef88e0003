// The page's news command: the fresh list from the web API (or the mock), cached in
// "news.json"; the cached list when the API cannot be had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/news_records.hpp"
#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "session/state.hpp"

namespace krvn::commands {

inline constexpr std::uint64_t kDefaultNewsLimit = 10;
inline constexpr std::uint64_t kMaxNewsLimit = 50;

struct NewsResponse {
  std::vector<api::NewsItem> items;
  bool from_cache = false;
  std::optional<std::string> error;  // set only when from_cache
};

// {"items": [...], "from_cache": ..., "error": ...}; "error" is present only from the cache.
common::OrderedJson news_response_json(const NewsResponse& response);

// Never fails on the API's account: a failed call answers the cache with its error text.
runtime::Task<NewsResponse> fetch_news_response(AppState& state,
                                                std::optional<std::uint64_t> limit);

// The command: `limit` absent or null is 10; clamped to 1..50.
runtime::Task<Result<common::OrderedJson>> fetch_news(AppState& state,
                                                      std::optional<std::uint64_t> limit);

}  // namespace krvn::commands
