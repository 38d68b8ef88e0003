// News records: the API's items, the item the page shows and the cache stores, and the pure
// rules that turn one into the other (label, excerpt, order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"

namespace krvn::api {

inline constexpr std::string_view kPinnedTag = "ВАЖНОЕ";
inline constexpr std::string_view kNewsTag = "НОВОСТИ";
inline constexpr std::size_t kExcerptLimit = 220;  // characters

struct RawNewsItem {
  std::uint64_t id = 0;
  std::string title;
  std::string body;
  bool pinned = false;
  std::optional<std::string> published_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> image_url;
  bool operator==(const RawNewsItem&) const = default;
};

struct RawNews {
  std::vector<RawNewsItem> news;
  bool operator==(const RawNews&) const = default;
};

// The item as the page receives it and the cache stores it.
struct NewsItem {
  std::uint64_t id = 0;
  std::string tag;
  std::string title;
  std::string excerpt;
  std::optional<std::string> body;
  std::optional<std::string> body_url;
  std::optional<std::string> image_url;
  std::string published_at;
  std::optional<std::string> updated_at;
  bool pinned = false;
  bool operator==(const NewsItem&) const = default;
};

// First non-blank paragraph ("\n\n" separates), white space runs flattened to one space, cut at
// a word boundary with "…" when longer than 220 characters.
std::string news_excerpt(std::string_view body);

NewsItem news_item_from_raw(RawNewsItem raw);

// Pinned first, then `published_at` descending by bytes; stable.
void sort_news(std::vector<NewsItem>& items);

}  // namespace krvn::api

template <>
struct krvn::common::Record<krvn::api::RawNewsItem> {
  using R = krvn::api::RawNewsItem;
  static constexpr std::string_view name = "RawNewsItem";
  static constexpr auto fields =
      std::make_tuple(required("id", &R::id), required("title", &R::title), field("body", &R::body),
                      field("pinned", &R::pinned), field("published_at", &R::published_at),
                      field("updated_at", &R::updated_at), field("image_url", &R::image_url));
};

template <>
struct krvn::common::Record<krvn::api::RawNews> {
  using R = krvn::api::RawNews;
  static constexpr std::string_view name = "RawNews";
  static constexpr auto fields = std::make_tuple(field("news", &R::news));
};

template <>
struct krvn::common::Record<krvn::api::NewsItem> {
  using R = krvn::api::NewsItem;
  static constexpr std::string_view name = "NewsItem";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("tag", &R::tag), required("title", &R::title),
      required("excerpt", &R::excerpt), field("body", &R::body), field("body_url", &R::body_url),
      field("image_url", &R::image_url), required("published_at", &R::published_at),
      field("updated_at", &R::updated_at), field("pinned", &R::pinned));
};

KRVN_RECORD_EXTERN(krvn::api::RawNewsItem);
KRVN_RECORD_EXTERN(krvn::api::RawNews);
KRVN_RECORD_EXTERN(krvn::api::NewsItem);
KRVN_RECORD_EXTERN(std::vector<krvn::api::NewsItem>);
