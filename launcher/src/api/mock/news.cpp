/*
 * Builds a new list of sample news on each call, so callers own the result and may change it. The
 * full list is put together first and then cut from the end to the requested count. One lead text
 * serves the first item twice, as its excerpt and as the opening of its body; the other items
 * carry no body.
 */
#include "api/mock/news.hpp"

#include <algorithm>

// Their excerpts are fixed texts, not made by news_excerpt.
namespace krvn::api::mock {

namespace {

// Leaves body, body_url, image_url and updated_at unset for the caller to fill.
NewsItem sample(std::uint64_t id, std::string_view tag, std::string_view title,
                std::string_view excerpt, std::string_view published_at, bool pinned) {
  NewsItem item;
  item.id = id;
  item.tag = tag;
  item.title = title;
  item.excerpt = excerpt;
  item.published_at = published_at;
  item.pinned = pinned;
  return item;
}

constexpr std::string_view kUpdateLead =
    "Вернули «Провинцию» и «Комарин» в ротацию, снизили оглушение от САУ и починили вылеты при "
    "загрузке ангара на Windows 11.";

}  // namespace

std::vector<NewsItem> mock_news_items(std::uint64_t count) {
  NewsItem update = sample(101, "ОБНОВЛЕНИЕ", "Клиент 0.9.22: новые карты и ребаланс арты",
                           kUpdateLead, "2026-09-14T12:00:00Z", true);
  // The blank line ends the first paragraph, so news_excerpt run on this body would also yield the
  // lead alone.
  update.body = std::string(kUpdateLead) +
                "\n\n"
                "Полный список изменений:\n"
                "— карты «Провинция» и «Комарин» снова в случайных боях;\n"
                "— оглушение от САУ снижено на 20 %;\n"
                "— исправлен вылет при загрузке ангара на Windows 11;\n"
                "— обновлён клиент до 0.9.22.";

  // Already in the order sort_news gives: the pinned item, then falling dates.
  std::vector<NewsItem> items = {
      std::move(update),
      sample(102, "ИВЕНТ", "Ротные бои по выходным: x3 опыта за первую победу",
             "С пятницы по воскресенье действует утроенный опыт за первую победу на каждой "
             "машине. Собирайте роту и заходите.",
             "2026-09-12T18:30:00Z", false),
      sample(103, "СЕРВЕР", "Плановые техработы 20 сентября",
             "С 04:00 до 06:00 МСК сервер будет недоступен: переезд базы данных на новое железо. "
             "Прогресс сохранится.",
             "2026-09-10T09:00:00Z", false),
      sample(104, "СООБЩЕСТВО", "Итоги турнира «Стальная воля»",
             "Победила команда «Красный Октябрь». Записи финалов и таблица — на форуме.",
             "2026-09-06T15:00:00Z", false),
  };
  // 0 gives 1 item, 3 gives 3 and 50 gives 4. Without the upper bound, resize would append blank
  // items.
  const std::uint64_t keep = std::clamp<std::uint64_t>(count, 1, items.size());
  items.resize(static_cast<std::size_t>(keep));
  return items;
}

}  // namespace krvn::api::mock
