// The news cache "news.json" as read at start-up: any bytes give a list, never a failure; a
// list read back is written as the cache would be and reads back the same.
#include "api/news.hpp"
#include "api/news_records.hpp"
#include "driver.hpp"

namespace krvn::fuzz {

void one_input(std::string_view bytes) {
  ScratchDir scratch;
  write_file(scratch.path() / std::string(api::kNewsCacheFile), bytes);
  const auto items = api::read_news_cache(scratch.path());
  if (items.empty()) return;
  const std::string text = api::news_cache_text(items);
  write_file(scratch.path() / std::string(api::kNewsCacheFile), text);
  if (api::news_cache_text(api::read_news_cache(scratch.path())) != text) {
    fail("news cache changes when written and read again");
  }
}

}  // namespace krvn::fuzz
