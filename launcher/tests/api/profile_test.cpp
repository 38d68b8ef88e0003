// The profile record: its stored form read strictly, and the web API's profile answers read
// tolerantly, with the lenient integers and the UTC texts they use.
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/profile.hpp"
#include "record_table.hpp"

namespace krvn::api {
namespace {

using krvn::testing::Reader;
using krvn::testing::run;

// The stored form may leave out everything but the id and the nickname. A field that is present
// must have the right type, so a null dbid is refused although a missing one reads as 0.
TEST(ProfileRecordTest, StoredProfile) {
  // Success and failure become one text, so a table row can expect either in the same column.
  const Reader stored = [](std::string_view t) {
    auto v = read_stored_user(t);
    return v ? "ok " + user_text(*v) : v.error();
  };
  const std::string bare =
      R"(ok {"id":1,"dbid":0,"nickname":"C","login":null,"created_at":null,"has_played":false,)"
      R"("premium_until":null,"credits":null,"gold":null,"free_xp":null,"global_rating":null,)"
      R"("vehicles":null,"play_time_seconds":null,"battles":null,"banned":false,)"
      R"("ban_until":null,"ban_reason":null,"profile_error":null,"extra":{}})";
  // Objects inside extra are sorted by key at each depth shown. 4294967296 is 2^32, one more than
  // a u32 can hold.
  run({
      {"id and nickname only", stored, R"({"id": 1, "nickname": "C"})", bare},
      {"extra sorted by name", stored,
       R"({"id": 1, "nickname": "C", "extra": {"b": {"z": 1, "a": 2}, "a": null}})",
       R"(ok~ "extra":{"a":null,"b":{"a":2,"z":1}}})"},
      {"no nickname", stored, R"({"id": 1})", "missing field `nickname`"},
      {"no id", stored, R"({"nickname": "C"})", "missing field `id`"},
      {"null dbid", stored, R"({"id": 1, "nickname": "C", "dbid": null})", "invalid type: null"},
      {"fractional credits", stored, R"({"id": 1, "nickname": "C", "credits": 1.5})",
       "expected i64"},
      {"vehicles beyond u32", stored, R"({"id": 1, "nickname": "C", "vehicles": 4294967296})",
       "expected u32"},
      {"extra not an object", stored, R"({"id": 1, "nickname": "C", "extra": []})",
       "expected a map"},
      {"duplicate id", stored, R"({"id": 1, "id": 1, "nickname": "C"})", "duplicate field `id`"},
      {"array form refused", stored, R"([1, 0, "C"])", "expected struct User"},
      {"trailing text", stored, R"({"id": 1, "nickname": "C"}!)", "trailing characters"},
  });
}

// The check receives an empty optional when the answer held no usable nickname.
struct ProfileCase {
  const char* label;
  const char* answer;
  std::function<void(const std::optional<User>&)> check;
};

// Only a missing or unusable nickname rejects an answer; other odd values fall back to a default
// or stay empty. Once a user object is found, its own fields count, and a nickname outside it is
// not used.
TEST(ProfileRecordTest, ProfileAnswersAreReadTolerantly) {
  const std::vector<ProfileCase> cases = {
      {"user object with id as text", R"({"user": {"nickname": "N", "id": "42"}, "id": 1})",
       [](const auto& u) {
         // The ASSERT returns from this lambda, which keeps the lines below from reading an empty
         // optional.
         ASSERT_TRUE(u);
         EXPECT_EQ(u->id, 42u);
         EXPECT_EQ(u->nickname, "N");
       }},
      {"account when user is not an object", R"({"user": "x", "account": {"nick": "A"}})",
       [](const auto& u) {
         // A user that is not an object is passed over, and the account object is tried next,
         // where "nick" also serves as the nickname.
         ASSERT_TRUE(u);
         EXPECT_EQ(u->nickname, "A");
       }},
      {"user object without nickname", R"({"user": {"id": 1}, "nickname": "outer"})",
       [](const auto& u) { EXPECT_FALSE(u); }},
      {"present null ends the search", R"({"nick": null, "nickname": "N"})",
       [](const auto& u) { EXPECT_FALSE(u); }},
      {"number nickname", R"({"nickname": 5})", [](const auto& u) { EXPECT_FALSE(u); }},
      {"empty nickname", R"({"nickname": ""})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         EXPECT_EQ(u->nickname, "");
       }},
      {"ids that read as 0", R"({"nickname": "N", "id": 1.5, "dbid": " 3"})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // A fraction and a text with a leading space are no whole numbers, so both ids read as 0,
         // and with a dbid of 0 the account counts as not having played.
         EXPECT_EQ(u->id, 0u);
         EXPECT_EQ(u->dbid, 0u);
         EXPECT_FALSE(u->has_played);
       }},
      {"plus id and largest dbid",
       R"({"nickname": "N", "id": "+3", "db_id": 18446744073709551615})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         EXPECT_EQ(u->id, 3u);
         EXPECT_EQ(u->dbid, 18446744073709551615u);
         // Nothing in the answer says so; it follows from the nonzero dbid.
         EXPECT_TRUE(u->has_played);
       }},
      {"overflowing and negative ids", R"({"nickname": "N", "id": "18446744073709551616",
                                           "dbid": "-1"})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // 2^64 and -1 become 0; neither is wrapped around or clamped.
         EXPECT_EQ(u->id, 0u);
         EXPECT_EQ(u->dbid, 0u);
       }},
      {"explicit has_played false", R"({"nickname": "N", "dbid": 5, "has_played": false})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // An explicit boolean wins over the dbid, which alone would have given true.
         EXPECT_FALSE(u->has_played);
       }},
      {"has_played as text", R"({"nickname": "N", "dbid": 5, "has_played": "no"})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // A text is not taken as a boolean, so the dbid of 5 decides.
         EXPECT_TRUE(u->has_played);
       }},
      {"times from the game profile", R"({"nickname": "N", "profile": {"now": 1000,
           "premiumExpiryTime": 2000, "banExpiry": "1500", "banReason": ""}})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // Times are seconds since 1970: 2000 is 33 minutes 20 seconds and 1500 is 25 minutes.
         // Both lie after the profile's own "now" of 1000, so the premium is running and the ban
         // is in force.
         EXPECT_EQ(u->premium_until, "1970-01-01T00:33:20Z");
         EXPECT_EQ(u->ban_until, "1970-01-01T00:25:00Z");
         EXPECT_TRUE(u->banned);
         EXPECT_EQ(u->ban_reason, std::nullopt);
       }},
      {"past times", R"({"nickname": "N", "profile": {"now": 1000, "premium_until": 1000,
           "banExpiry": 999}})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // The time must be strictly later than "now"; one equal to it has already run out.
         EXPECT_EQ(u->premium_until, std::nullopt);
         EXPECT_FALSE(u->banned);
       }},
      {"premium text kept", R"({"nickname": "N", "profile": {"now": 9, "premium_until": "5"}})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // A premium time given as text is kept unread: "5" is neither compared with "now" nor
         // turned into a date.
         EXPECT_EQ(u->premium_until, "5");
       }},
      {"lenient numbers", R"({"nickname": "N", "profile": {"credits": "1500", "gold": 12.9,
           "freeXP": true, "vehicles": [1, 2, 3], "battles": -7}})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         EXPECT_EQ(u->credits, 1500);
         // Fractions are cut off, not rounded. A boolean is no number, so free_xp stays empty, and
         // vehicles is the length of the array.
         EXPECT_EQ(u->gold, 12);
         EXPECT_EQ(u->free_xp, std::nullopt);
         EXPECT_EQ(u->vehicles, 3u);
         EXPECT_EQ(u->battles, -7);
         // extra keeps all five entries of the game profile, including those already read into
         // fields.
         EXPECT_EQ(u->extra.size(), 5u);
       }},
      {"vehicles as a number", R"({"nickname": "N", "profile": {"vehicles": 3}})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         EXPECT_EQ(u->vehicles, std::nullopt);
       }},
      {"no game profile", R"({"nickname": "N", "profile": 5})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         EXPECT_FALSE(u->banned);
         EXPECT_EQ(u->extra, common::Json::object());
       }},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.label);
    c.check(profile_from_json(common::Json::parse(c.answer)));
  }
}

// JSON numbers out of range are clamped to the nearest i64, but a text out of range is refused. So
// 18446744073709551615 gives the maximum, while "9223372036854775808", one above it, gives
// nothing.
TEST(ProfileRecordTest, LenientIntegersAndUtcTexts) {
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> numbers = {
      {"5", 5},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
      {"1e30", std::numeric_limits<std::int64_t>::max()},
      {"-1e30", std::numeric_limits<std::int64_t>::min()},
      {"-2.9", -2},
      {R"("+12")", 12},
      {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
      {R"("9223372036854775808")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {R"(" 1")", std::nullopt},
      {R"("1.0")", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [text, expected] : numbers) {
    const common::Json value = common::Json::parse(text);
    EXPECT_EQ(json_i64(&value), expected) << text;
  }
  // A null pointer gives no value, the same result as for an entry that is no number.
  EXPECT_EQ(json_i64(nullptr), std::nullopt);

  EXPECT_EQ(unix_to_utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(unix_to_utc_text(1700000000), "2023-11-14T22:13:20Z");
  // A negative time must step back into the previous day, not give a negative clock time.
  EXPECT_EQ(unix_to_utc_text(-1), "1969-12-31T23:59:59Z");
  // 2000 is divisible by 400 and so is a leap year, unlike most years that end a century.
  EXPECT_EQ(unix_to_utc_text(951782400), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace krvn::api
