// The news list's sources: the web API, the offline mock and the local cache "news.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/news_records.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn::api {

inline constexpr std::string_view kNewsCacheFile = "news.json";

// The sample items after the mock's pause.
runtime::Task<std::vector<NewsItem>> mock_news(std::uint64_t count);

// GET "/news?limit=<count>" (count clamped to 1..100), or the mock; items in answer order.
runtime::Task<Result<std::vector<NewsItem>>> api_get_news(const ApiClient& client,
                                                          std::uint64_t count);

// The cache's bytes: a compact JSON array of the items.
std::string news_cache_text(const std::vector<NewsItem>& items);

// Replaces `folder`/news.json whole. The bytes go to a temporary of its own beside the file and
// are renamed over it, so overlapping writers never interleave inside the cache.
std::expected<void, std::string> write_news_cache(const std::filesystem::path& folder,
                                                  const std::vector<NewsItem>& items);

// The cached items as stored; empty when the file is missing, unreadable or not an item array.
std::vector<NewsItem> read_news_cache(const std::filesystem::path& folder);

}  // namespace krvn::api
