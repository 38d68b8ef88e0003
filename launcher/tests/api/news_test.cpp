// News: excerpts, labels and order, the cache file, and the command against a local web API
// (fresh list cached; on any failure the cache as stored, with the error).
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/news.hpp"
#include "commands/news.hpp"
#include "common/fs.hpp"
#include "core/config.hpp"
#include "http_test_util.hpp"
#include "logging/log_capture.hpp"
#include "state_fixture.hpp"

namespace krvn {
namespace {

using api::NewsItem;
using krvn::testing::run_task;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `n` words of nine letters joined by spaces: 10 * n - 1 characters.
std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string("abcdefghi");
  return out;
}

// An excerpt skips leading blank paragraphs, takes the text up to the next empty line, and turns
// each run of whitespace, Unicode spaces included, into one space. Above 220 characters it is cut
// back to a whole word and given an ellipsis.
TEST(NewsRecordsTest, ExcerptIsTheFirstParagraphFlattenedAndCutAtAWord) {
  // The limit counts characters, not bytes. words(21) is 209 characters, so with a space and ten
  // letters it is exactly 220 and stays whole; one more letter drops the last word. When no word
  // boundary lies within the limit, nothing but the ellipsis remains, as in the last two rows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"First.\n\nSecond.", "First."},
      {"\n\n \t\n\n  two\t words  here \n\nnext", "two words here"},
      {"one\r\n\r\ntwo", "one two"},  // CR LF CR LF does not separate
      {"a\n\n\nb", "a"},
      {"a\u00a0\u00a0b\u3000c\u2028d", "a b c d"},
      {words(21) + " " + repeat("j", 10), words(21) + " " + repeat("j", 10)},  // 220: kept
      {words(21) + " " + repeat("j", 11), words(21) + "…"},                    // 221: cut
      {repeat("я", 200), repeat("я", 200)},  // 400 bytes, 200 characters
      {repeat("w", 300), "…"},
      {repeat("w", 220) + " x", "…"},
  };
  for (const auto& [body, excerpt] : cases) {
    EXPECT_EQ(api::news_excerpt(body), excerpt) << body;
  }
}

// Each answer goes through parsing, conversion and the cache writer, so one text shows the outcome
// of all three. A single bad item fails the whole answer rather than being skipped.
TEST(NewsRecordsTest, AnswersAreReadStrictlyAndConverted) {
  // An item may also be an array, read by position as id, title, body, pinned, image and
  // publication time. Unknown fields are ignored. A null publication time is accepted and becomes
  // an empty text, but a null body is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "ok []"},
      {R"({"news": []})", "ok []"},
      {R"({"news": null})", "invalid type: null"},
      {R"({"news": {}})", "expected a sequence"},
      {R"({"news": [{"id": 1}]})", "missing field `title`"},
      {R"({"news": [{"id": -1, "title": "t"}]})", "expected u64"},
      {R"({"news": [{"id": 1.0, "title": "t"}]})", "expected u64"},
      {R"({"news": [{"id": "1", "title": "t"}]})", "invalid type: string"},
      {R"({"news": [{"id": 1, "title": "t", "body": null}]})", "invalid type: null"},
      {R"({"news": [{"id": 1, "title": "t", "pinned": 1}]})", "invalid type: integer"},
      {R"({"news": [{"id": 1, "id": 1, "title": "t"}]})", "duplicate field `id`"},
      {R"({"news": [{"id": 1, "title": "t"}]} [])", "trailing characters"},
      {R"({"news": [[7, "t", "b\n\nc", true, null, "u"]]})",
       R"(ok [{"id":7,"tag":"ВАЖНОЕ","title":"t","excerpt":"b","body":"b\n\nc","body_url":null,)"
       R"("image_url":null,"published_at":"u","updated_at":"u","pinned":true}])"},
      {R"({"x": 1, "news": [{"title": "t", "id": 3, "published_at": "", "updated_at": "u",
                             "image_url": "i", "extra": [1]}]})",
       R"(ok [{"id":3,"tag":"НОВОСТИ","title":"t","excerpt":"","body":"","body_url":null,)"
       R"("image_url":"i","published_at":"","updated_at":"u","pinned":false}])"},
      {R"({"news": [{"id": 3, "title": "t", "published_at": null}]})",
       "ok [{\"id\":3,\"tag\":\"НОВОСТИ\",\"title\":\"t\",\"excerpt\":\"\",\"body\":\"\","
       "\"body_url\":null,\"image_url\":null,\"published_at\":\"\",\"updated_at\":null,"
       "\"pinned\":false}]"},
  };
  // A missing update time takes the publication time, as the array row shows with "u" in both. If
  // the publication time was null, the update time is null as well. The tag follows from the
  // pinned flag.
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto raw = common::parse<api::RawNews>(text);
    std::string got;
    if (raw) {
      std::vector<NewsItem> items;
      for (auto& r : raw->news) items.push_back(api::news_item_from_raw(std::move(r)));
      got = "ok " + api::news_cache_text(items);
    } else {
      got = raw.error();
    }
    // Successful rows must match the whole text, while errors need only contain the expected
    // words, so any position the parser adds does not matter.
    if (expected.starts_with("ok ")) {
      EXPECT_EQ(got, expected);
    } else {
      EXPECT_THAT(got, HasSubstr(expected));
    }
  }
}

// Fields not set here keep the record's defaults; tests that need a body or an excerpt fill them
// in afterwards.
NewsItem item(std::uint64_t id, bool pinned, std::string published_at) {
  NewsItem it;
  it.id = id;
  it.tag = pinned ? "ВАЖНОЕ" : "НОВОСТИ";
  it.title = fmt::format("t{}", id);
  it.pinned = pinned;
  it.published_at = std::move(published_at);
  return it;
}

std::vector<std::uint64_t> ids(const std::vector<NewsItem>& items) {
  std::vector<std::uint64_t> out;
  for (const NewsItem& it : items) out.push_back(it.id);
  return out;
}

// Publication times are compared as text, not as moments. Item 4 was published at 21:30 UTC on the
// 13th, 90 minutes before item 3, yet comes ahead of it because "2026-09-14" is the larger text.
// An empty time sorts last.
TEST(NewsRecordsTest, PinnedFirstThenNewestTextFirstStable) {
  std::vector<NewsItem> items = {
      item(1, false, "2026-09-14T10:00:00Z"),
      item(2, true, "2025-09-14T10:00:00Z"),        // pinned a year ago
      item(3, false, "2026-09-13T23:00:00Z"),       // later moment, smaller text
      item(4, false, "2026-09-14T00:30:00+03:00"),  // earlier moment, larger text
      item(5, false, ""),
      item(6, false, "2026-09-14T10:00:00Z"),  // same as 1: keeps its place after it
  };
  api::sort_news(items);
  EXPECT_THAT(ids(items), ElementsAre(2, 1, 6, 4, 3, 5));
}

// Each test gets its own temporary home, and the data folder is created before the body runs, so a
// cache left by one test cannot reach another.
class NewsCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return home_.path() / "data"; }
  void SetUp() override { std::filesystem::create_directories(folder()); }
  // Writes the bytes directly, past the news writer, so that broken contents can be planted. The
  // ASSERT leaves only this helper when it fails; the calling test runs on with the failure
  // recorded.
  void put(std::string_view bytes) const {
    ASSERT_TRUE(common::atomic_write(folder() / "news.json", bytes).has_value());
  }
  krvn::testing::TempHome home_;
};

// The reader gives either the whole list or none of it. Whitespace around the JSON is allowed, but
// other trailing text, a cut end, a wrong shape or one incomplete item makes the result empty.
TEST_F(NewsCacheTest, WrittenCompactlyAndReadOnlyWhenWhole) {
  NewsItem full = item(9, true, "2026-01-01T00:00:00Z");
  // Quotes and a line break have to be escaped in the file, while Cyrillic letters are stored as
  // they are.
  full.body = "Тело \"в кавычках\"\n";
  full.excerpt = "e";
  ASSERT_TRUE(api::write_news_cache(folder(), {full}).has_value());
  EXPECT_EQ(*common::read_file(folder() / "news.json"),
            R"([{"id":9,"tag":"ВАЖНОЕ","title":"t9","excerpt":"e","body":"Тело \"в кавычках\"\n",)"
            R"("body_url":null,"image_url":null,"published_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":null,"pinned":true}])");
  EXPECT_EQ(api::read_news_cache(folder()), std::vector<NewsItem>{full});

  ASSERT_TRUE(api::write_news_cache(folder(), {}).has_value());
  // An empty list is written as an empty array; the file is not removed.
  EXPECT_EQ(*common::read_file(folder() / "news.json"), "[]");

  const std::string one = api::news_cache_text({full});
  const std::vector<std::pair<std::string, std::size_t>> reads = {
      {" \n" + one + "\t\r\n", 1},
      {one + "x", 0},
      {one.substr(0, one.size() - 2), 0},  // cut short
      {R"({"items": []})", 0},
      {R"([{"id": 1}])", 0},
      {"", 0},
  };
  // A bad file gives an empty list and no error, so a caller cannot tell it from an empty cache.
  for (const auto& [bytes, count] : reads) {
    put(bytes);
    EXPECT_EQ(api::read_news_cache(folder()).size(), count) << bytes;
  }
  std::filesystem::remove(folder() / "news.json");
  EXPECT_TRUE(api::read_news_cache(folder()).empty());
}

// No cache is what a FIFO, a link to a device or a huge file in its place gives, at once; the
// next fetch writes a file of its own there.
TEST_F(NewsCacheTest, AnEntryThatIsNoSaneFileIsNoCache) {
  const auto file = folder() / "news.json";
  // Each of these would trap a plain read: opening a FIFO with no writer blocks, and /dev/zero
  // never reaches an end.
  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"huge",
       [&] {
         put("[]");
         // Growing the file fills it with zero bytes after the two written, up to 9 MiB.
         std::filesystem::resize_file(file, 9 * 1024 * 1024);
       }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    // The previous round leaves a regular file here, and both mkfifo and create_symlink fail when
    // the name is already taken.
    std::filesystem::remove(file);
    plant();
    EXPECT_TRUE(api::read_news_cache(folder()).empty());
    const NewsItem one = item(3, false, "2026-01-01T00:00:00Z");
    // The write has to replace the entry itself. Writing through it would block on the FIFO or
    // lose the bytes in the device, and the read below would not give the item back.
    ASSERT_TRUE(api::write_news_cache(folder(), {one}).has_value());
    EXPECT_EQ(api::read_news_cache(folder()), std::vector<NewsItem>{one});
  }
}

// Six writers replace the file over and over while a reader checks that it sees one complete list
// each time.
TEST_F(NewsCacheTest, OverlappingWritesNeverTearTheFile) {
  // Lists of different lengths, so a file mixing two writes cannot pass for either.
  std::vector<std::vector<NewsItem>> lists;
  for (std::size_t n = 1; n <= 6; ++n) {
    std::vector<NewsItem> list;
    // The lists hold 40, 80 and so on up to 240 items, so a complete read has a count that is a
    // nonzero multiple of 40.
    for (std::size_t i = 0; i < n * 40; ++i) list.push_back(item(n * 1000 + i, i % 2, "2026"));
    lists.push_back(std::move(list));
  }
  // The file must exist before the reader starts, because a missing file reads as zero items and
  // would count as torn.
  ASSERT_TRUE(api::write_news_cache(folder(), lists[0]).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::size_t n = api::read_news_cache(folder()).size();
      // Zero covers a file that was missing or could not be parsed; another count that 40 does not
      // divide would be a mixture.
      if (n == 0 || n % 40 != 0) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < lists.size(); ++w) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The lists are shared by reference and no longer change.
    writers.emplace_back([&, w] {
      for (int round = 0; round < 30; ++round)
        EXPECT_TRUE(api::write_news_cache(folder(), lists[w]));
    });
  }
  // The writers are joined first, so the reader keeps checking until the last write is done.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  // Which writer finishes last is not fixed, so only the completeness of the final list is
  // checked, not its length.
  const std::size_t last = api::read_news_cache(folder()).size();
  EXPECT_TRUE(last > 0 && last % 40 == 0);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "news.json");  // no temporary left behind
  }
  EXPECT_EQ(files, 1u);
}

// Builds an item as the web API sends it. Doubled braces come out as single ones, and the time is
// inserted without escaping, so it must not contain quotes or backslashes.
std::string raw_item(std::uint64_t id, bool pinned, std::string_view published_at) {
  return fmt::format(R"({{"id": {}, "title": "t{}", "body": "b{}", "pinned": {},
                         "published_at": "{}"}})",
                     id, id, id, pinned ? "true" : "false", published_at);
}

// Runs the command against a local server, with a temporary home for its cache. Members are
// destroyed in reverse order, so the state goes before the server it points to, and the home goes
// last.
class FetchNewsTest : public ::testing::Test {
 protected:
  FetchNewsTest() {
    // The proxy variables are cleared before the state is made and before any request goes out.
    krvn::testing::bypass_proxies(home_);
    state_ = krvn::testing::make_state(server_.base_url());
  }

  // The command is expected to succeed even when the API fails, since such failures travel inside
  // the reply. If it does fail, the test is marked failed and gets a null value to go on with.
  common::OrderedJson fetch(std::optional<std::uint64_t> limit = std::nullopt) {
    auto reply = run_task(commands::fetch_news(*state_, limit));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(common::OrderedJson());
  }

  std::filesystem::path cache() const { return *app_data_dir() / "news.json"; }

  void answer(int status, std::string body) {
    server_.answer("GET", "/news", status, std::move(body));
  }

  krvn::testing::TempHome home_;
  krvn::testing::TestServer server_;
  std::unique_ptr<AppState> state_;
};

// No limit means 10, and a given one is brought into the range 1 to 50, so 0 asks for 1 and 51
// asks for 50.
TEST_F(FetchNewsTest, LimitIsDefaultedAndClamped) {
  answer(200, R"({"news": []})");
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
      {std::nullopt, "limit=10"}, {0, "limit=1"},     {7, "limit=7"},
      {51, "limit=50"},           {1000, "limit=50"},
  };
  for (const auto& [limit, query] : cases) {
    // Requests add up on the server, so they are cleared to let each case count exactly its own.
    server_.clear_requests();
    fetch(limit);
    const auto requests = server_.requests_to("/news");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/news?" + query);
    EXPECT_FALSE(requests[0].has_header("Authorization"));
  }
}

// The limit is only passed on to the server; the reply is sorted but not shortened to it.
TEST_F(FetchNewsTest, FreshListIsSortedCachedAndCarriesNoError) {
  answer(200, fmt::format(R"({{"news": [{}, {}, {}]}})", raw_item(1, false, "2026-09-01"),
                          raw_item(2, false, "2026-09-03"), raw_item(3, true, "2026-01-01")));
  const common::OrderedJson reply = fetch(2);  // more items than asked: none dropped
  EXPECT_FALSE(reply.contains("error"));
  EXPECT_EQ(reply["from_cache"], false);
  std::vector<std::uint64_t> got;
  for (const auto& it : reply["items"]) got.push_back(it["id"].get<std::uint64_t>());
  EXPECT_THAT(got, ElementsAre(3, 2, 1));
  EXPECT_EQ(reply.begin().key(), "items");

  const auto stored = api::read_news_cache(cache().parent_path());
  // The cache holds the sorted order, not the order in which the server sent the items.
  EXPECT_EQ(ids(stored), got);

  answer(200, R"({"news": []})");
  fetch();
  EXPECT_EQ(*common::read_file(cache()), "[]");  // an empty fresh list replaces the cache too
}

TEST_F(FetchNewsTest, AnyFailureServesTheCacheAsStoredWithTheError) {
  // Stored out of order and longer than the count: served exactly so.
  std::vector<NewsItem> stored;
  for (std::uint64_t id : {5, 9, 7}) stored.push_back(item(id, false, fmt::format("2026-{}", id)));
  ASSERT_TRUE(api::write_news_cache(cache().parent_path(), stored).has_value());

  // The error text comes from the JSON "error" field, else from the body itself, else from the
  // status. A successful status with a blank body gives a "json: " error, while a body that cannot
  // be read as news gives "bad response: ".
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {503, R"({"error": "maintenance"})", "maintenance"},
      {500, "<html>oops</html>", "<html>oops</html>"},
      {401, "", "unauthorized"},
      {429, "", "Too Many Requests"},
      {200, "", "json: "},
      {200, "  \n", "json: "},
      {200, "not json", "bad response: "},
      {200, R"({"news": null})", "bad response: "},
      {200, R"({"news": [{"id": 1, "title": "t", "body": null}]})", "bad response: "},
      {200, R"({"news": [{"id": 1}]})", "bad response: missing field `title`"},
      {200, R"({"news": [{"id": -1, "title": "t"}]})", "bad response: "},
  };
  for (const auto& [status, body, error] : cases) {
    SCOPED_TRACE(fmt::format("{} {}", status, body));
    // A new capture for each case ensures that the warning found below belongs to this answer and
    // not to an earlier one.
    logging::CaptureForTest capture("warn");
    answer(status, body);
    // Asking for one item still returns all three stored ones, because the limit is not applied to
    // the cache.
    const common::OrderedJson reply = fetch(1);
    EXPECT_EQ(reply["from_cache"], true);
    ASSERT_TRUE(reply.contains("error"));
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith(error));
    EXPECT_EQ(reply["items"], common::to_json(stored));
    EXPECT_TRUE(capture.contains(
        fmt::format("news unavailable ({}); serving cache", reply["error"].get<std::string>())));
  }
  EXPECT_EQ(api::read_news_cache(cache().parent_path()), stored);  // failures leave it alone
}

// With neither server nor cache the reply keeps its usual shape: an empty array, marked as coming
// from the cache, next to the network error.
TEST_F(FetchNewsTest, UnreachableApiWithoutCacheAnswersAnEmptyList) {
  state_ =
      krvn::testing::make_state(fmt::format("http://127.0.0.1:{}", krvn::testing::closed_port()));
  const common::OrderedJson reply = fetch();
  EXPECT_EQ(reply["items"], common::OrderedJson::array());
  EXPECT_EQ(reply["from_cache"], true);
  EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("network error: "));
}

// Storing the list is a side step: when it fails, a warning is logged and the reply still counts
// as fresh.
TEST_F(FetchNewsTest, ACacheThatCannotBeWrittenIsLoggedAndTheListStillServed) {
  std::filesystem::create_directories(cache());  // a folder in the file's place
  answer(200, fmt::format(R"({{"news": [{}]}})", raw_item(1, false, "x")));
  logging::CaptureForTest capture("warn");
  const common::OrderedJson reply = fetch();
  EXPECT_EQ(reply["from_cache"], false);
  EXPECT_EQ(reply["items"].size(), 1u);
  EXPECT_TRUE(capture.contains("cannot write news cache: "));
}

// In mock mode the command takes its items from the sample data, so the server sees no request,
// but the limit and the cache work as usual.
TEST_F(FetchNewsTest, MockAnswersTheSampleItemsAndCachesThem) {
  state_ = krvn::testing::make_state(server_.base_url(), /*mock=*/true);
  const common::OrderedJson reply = fetch(2);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(reply["from_cache"], false);
  ASSERT_EQ(reply["items"].size(), 2u);
  EXPECT_EQ(reply["items"][0]["id"], 101);
  EXPECT_EQ(reply["items"][0]["tag"], "ОБНОВЛЕНИЕ");
  EXPECT_EQ(reply["items"][0]["excerpt"],
            "Вернули «Провинцию» и «Комарин» в ротацию, снизили оглушение от САУ и починили "
            "вылеты при загрузке ангара на Windows 11.");
  EXPECT_THAT(reply["items"][0]["body"].get<std::string>(),
              HasSubstr("\n\nПолный список изменений:\n— карты"));
  EXPECT_EQ(reply["items"][1]["id"], 102);
  EXPECT_TRUE(reply["items"][1]["body"].is_null());
  EXPECT_EQ(ids(api::read_news_cache(cache().parent_path())),
            (std::vector<std::uint64_t>{101, 102}));

  // A limit above the number of samples gives all four.
  EXPECT_EQ(run_task(commands::fetch_news(*state_, 40))->at("items").size(), 4u);
}

}  // namespace
}  // namespace krvn
