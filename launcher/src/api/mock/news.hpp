// The offline mock's sample news items.
#pragma once

#include <cstdint>
#include <vector>

#include "api/news_records.hpp"

namespace krvn::api::mock {

// The first `count` (at least 1, at most all 4) of the sample items, in their order.
std::vector<NewsItem> mock_news_items(std::uint64_t count);

}  // namespace krvn::api::mock
