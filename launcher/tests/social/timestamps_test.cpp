// Dates written from the profile's time stamps: the largest values a server may send must give
// a date, never an overflow (the sanitizers of the test build catch one).
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "api/profile.hpp"

namespace krvn::api {
namespace {

TEST(HugeTimestamps, GiveDatesWithoutOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(unix_to_utc_text(kMax), "292277026596-12-04T15:30:07Z");
  EXPECT_EQ(unix_to_utc_text(kMin), "-292277022657-01-27T08:29:52Z");
  EXPECT_EQ(unix_to_utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(unix_to_utc_text(-1), "1969-12-31T23:59:59Z");

  // 1e30 is far beyond 64 bits: the ban expiry is held at the largest value, the premium time
  // (which must be an exact integer) is dropped.
  const auto answer = common::Json::parse(
      R"({"nickname": "n", "profile": {"now": 0, "banExpiry": 1e30, "premiumExpiryTime": 1e30}})");
  auto user = profile_from_json(answer);
  ASSERT_TRUE(user.has_value());
  EXPECT_TRUE(user->banned);
  EXPECT_EQ(user->ban_until, "292277026596-12-04T15:30:07Z");
  EXPECT_EQ(user->premium_until, std::nullopt);

  const auto text_expiry = common::Json::parse(
      R"({"nickname": "n", "profile": {"now": "-1e30", "banExpiry": "99999999999999999999"}})");
  user = profile_from_json(text_expiry);
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->banned);  // neither text is a 64-bit number
}

}  // namespace
}  // namespace krvn::api
