/*
 * Turns raw API items into display items and sorts finished ones. news_item_from_raw gets its
 * excerpt from news_excerpt, which works on the first paragraph with text; sort_news is a separate
 * step that callers run themselves. Nothing here keeps state.
 */
#include "api/news_records.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace krvn::api {

namespace {

// The first piece between "\n\n" separators that is not blank once trimmed. Only two line feeds
// in a row separate: "\r\n\r\n" does not.
std::string_view first_paragraph(std::string_view body) {
  // For "\n\n \n\nHi" two blank pieces are skipped and "Hi" is returned, as a view into the body.
  for (;;) {
    const std::size_t cut = body.find("\n\n");
    std::string_view piece = common::trim(body.substr(0, cut));
    if (!piece.empty()) return piece;
    if (cut == std::string_view::npos) return {};
    body.remove_prefix(cut + 2);
  }
}

}  // namespace

std::string news_excerpt(std::string_view body) {
  const std::vector<std::string_view> words = common::split_white_space(first_paragraph(body));
  std::string flat;
  for (std::string_view word : words) {
    if (!flat.empty()) flat += ' ';
    flat += word;
  }
  // Counts characters, not bytes: a Cyrillic letter takes two bytes in UTF-8.
  if (common::scalar_count(flat) <= kExcerptLimit) return flat;

  std::string cut;
  std::size_t chars = 0;
  for (std::string_view word : words) {
    const std::size_t length = common::scalar_count(word);
    // The 1 reserves room for the joining space: after 214 characters a word of 5 fits, one of 6
    // does not. A first word of 220 or more leaves "…" alone.
    if (chars + length + 1 > kExcerptLimit) break;
    if (!cut.empty()) {
      cut += ' ';
      chars += 1;
    }
    cut += word;
    chars += length;
  }
  cut += "…";
  return cut;
}

NewsItem news_item_from_raw(RawNewsItem raw) {
  NewsItem item;
  item.id = raw.id;
  item.tag = raw.pinned ? kPinnedTag : kNewsTag;
  item.title = std::move(raw.title);
  // Must run before the body is moved out on the next line.
  item.excerpt = news_excerpt(raw.body);
  item.body = std::move(raw.body);
  item.image_url = std::move(raw.image_url);
  if (raw.published_at) {
    item.published_at = std::move(*raw.published_at);
  } else if (raw.updated_at) {
    // Copied, because updated_at is still needed below. With neither date the text stays empty and
    // sorts last within its pinned or unpinned group.
    item.published_at = *raw.updated_at;
  }
  item.updated_at = std::move(raw.updated_at);
  item.pinned = raw.pinned;
  return item;
}

void sort_news(std::vector<NewsItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const NewsItem& a, const NewsItem& b) {
    if (a.pinned != b.pinned) return a.pinned;
    // Texts, not moments: byte order, a prefix smaller.
    return a.published_at > b.published_at;
  });
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::RawNewsItem);
KRVN_RECORD_INSTANTIATE(krvn::api::RawNews);
KRVN_RECORD_INSTANTIATE(krvn::api::NewsItem);
KRVN_RECORD_INSTANTIATE(std::vector<krvn::api::NewsItem>);
