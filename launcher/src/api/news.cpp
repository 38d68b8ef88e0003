#include "api/news.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "api/mock/news.hpp"
#include "api/mock/pauses.hpp"
#include "common/fs.hpp"

namespace krvn::api {
namespace {

// The cache holds one answer of the capped API: never more than that, written compactly.
constexpr std::uint64_t kMaxNewsCacheBytes = 8 * 1024 * 1024;

}  // namespace

runtime::Task<std::vector<NewsItem>> mock_news(std::uint64_t count) {
  co_await runtime::sleep_for(mock::kMockPauses.news);
  co_return mock::mock_news_items(count);
}

runtime::Task<Result<std::vector<NewsItem>>> api_get_news(const ApiClient& client,
                                                          std::uint64_t count) {
  if (client.mock) co_return co_await mock_news(count);

  const std::uint64_t limit = std::clamp<std::uint64_t>(count, 1, 100);
  http::Request request = http::Request::get(client.url("/news"));
  request.add_query("limit", std::to_string(limit));
  auto answer = co_await api_send<RawNews>(client, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  std::vector<NewsItem> items;
  items.reserve(answer->news.size());
  for (RawNewsItem& raw : answer->news) items.push_back(news_item_from_raw(std::move(raw)));
  co_return items;
}

std::string news_cache_text(const std::vector<NewsItem>& items) {
  return common::to_json(items).dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace);
}

std::expected<void, std::string> write_news_cache(const std::filesystem::path& folder,
                                                  const std::vector<NewsItem>& items) {
  // Each write has its own temporary: two fetches that overlap must not share one, or the file
  // renamed into place could hold both lists interleaved.
  static std::atomic<std::uint64_t> writes{0};
  const std::string suffix = fmt::format(".{}-{}.tmp", ::getpid(), writes.fetch_add(1));
  return common::atomic_write(folder / kNewsCacheFile, news_cache_text(items), suffix);
}

std::vector<NewsItem> read_news_cache(const std::filesystem::path& folder) {
  auto bytes = common::read_file(folder / kNewsCacheFile,
                                 {.max_bytes = kMaxNewsCacheBytes, .follow_links = false});
  if (!bytes) return {};
  auto items = common::parse<std::vector<NewsItem>>(*bytes);
  if (!items) return {};
  return std::move(*items);
}

}  // namespace krvn::api
