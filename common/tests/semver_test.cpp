/*
 * Checks that version strings are parsed strictly, printed back unchanged and put in a total
 * order. A small helper turns literals into values for the tests that need valid ones, while the
 * acceptance and refusal tables call the parser directly. The ordering test derives its
 * expectations from the positions in one ascending list, so a new version is covered by inserting
 * it at the right place.
 */
#include "common/semver.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace krvn::common {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ASSERT_TRUE cannot be used in a function that returns a value, so a bad literal is reported and
// the test goes on with a default SemVer.
SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVerParse, SplitsTheParts) {
  const SemVer a = v("1.22.333-rc.1.x-y+build.007.z");
  EXPECT_EQ(a.major, 1u);
  EXPECT_EQ(a.minor, 22u);
  EXPECT_EQ(a.patch, 333u);
  EXPECT_THAT(a.pre, ElementsAre("rc", "1", "x-y"));
  EXPECT_THAT(a.build, ElementsAre("build", "007", "z"));

  // The first '-' starts the pre-release; a '-' inside build metadata belongs to it.
  const SemVer b = v("0.0.0+b-1");
  EXPECT_THAT(b.pre, IsEmpty());
  EXPECT_THAT(b.build, ElementsAre("b-1"));
  // The first dash is the separator, which leaves "-.--x" to be split at the dot.
  const SemVer c = v("1.0.0--.--x");
  EXPECT_THAT(c.pre, ElementsAre("-", "--x"));

  const SemVer max = v("18446744073709551615.18446744073709551615.18446744073709551615");
  EXPECT_EQ(max.major, UINT64_MAX);
  EXPECT_EQ(max.patch, UINT64_MAX);
}

TEST(SemVerParse, AcceptsAndRoundTrips) {
  for (std::string_view text : {
           "0.0.0",
           "1.2.3",
           "10.20.30",
           "1.2.3-0",
           "1.2.3-0a",  // alphanumeric: a leading zero is fine
           "1.2.3-a.0.b",
           "1.2.3-99999999999999999999999",  // pre-release numbers have no width limit
           "1.2.3+001",                      // build metadata keeps leading zeros
           "1.2.3+0.0",
           "1.0.0-alpha+beta",
           "1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
           "18446744073709551615.0.0",
       }) {
    const auto parsed = SemVer::parse(text);
    ASSERT_TRUE(parsed) << text;
    // Printing must restore the text exactly, including leading zeros in build metadata and
    // pre-release numbers too long for 64 bits.
    EXPECT_EQ(parsed->to_string(), text);
  }
}

TEST(SemVerParse, RefusesWhatIsNotStrictSemVer) {
  // The numeric rows go one past the 64-bit maximum, which must be refused and not wrap to 0. A
  // leading zero is refused in a purely numeric pre-release part such as "01", although "0a" is
  // accepted above.
  for (std::string_view text : {
           "",
           "1",
           "1.2",
           "1.2.3.4",
           "1..3",
           "1.2.",
           ".1.2",
           "01.2.3",
           "1.02.3",
           "1.2.03",
           "00.0.0",
           "v1.2.3",
           "V1.2.3",
           " 1.2.3",
           "1.2.3 ",
           "1.2.3\n",
           "1.2.3-",
           "1.2.3+",
           "1.2.3-+b",
           "1.2.3-a..b",
           "1.2.3-a.",
           "1.2.3-.a",
           "1.2.3+a..b",
           "1.2.3+.a",
           "1.2.3-01",
           "1.2.3-a.00",
           "1.2.3-a_b",
           "1.2.3+a_b",
           "1.2.3+b+c",
           "1.2.3-\xC3\xA9",
           "-1.2.3",
           "+1.2.3",
           "1.2.-3",
           "1.2.+3",
           "a.b.c",
           "18446744073709551616.0.0",
           "0.18446744073709551616.0",
           "0.0.99999999999999999999",
       }) {
    // PrintToString makes the newline and the non-ASCII bytes visible in a failure message.
    EXPECT_FALSE(SemVer::parse(text)) << ::testing::PrintToString(std::string(text));
  }
  // The explicit length of 6 keeps the NUL in the view. Without it the view would end at the NUL
  // and hold the valid "1.2.3".
  EXPECT_FALSE(SemVer::parse(std::string_view("1.2.3\0", 6)));
}

// Pre-release numbers compare by value and come before words, so 9 < 10 < "-" < "A" < "alpha".
// Build metadata breaks ties here, although the SemVer standard ignores it for precedence. Its
// numbers compare by value, and for equal values more leading zeros rank higher: 1 < 01 < 001 < 2.
TEST(SemVerOrder, AscendingChain) {
  // Each entry is greater than every entry before it.
  const std::vector<std::string_view> chain = {
      "0.0.0",
      "0.0.1",
      "0.1.0",
      "0.1.25-rc.1",
      "0.1.25",
      "0.1.25+b1",
      "0.1.25+b2",
      "0.1.26-beta.1",
      "1.0.0-0",
      "1.0.0-9",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0--",
      "1.0.0-A",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0-rc.1+zzz",
      "1.0.0",
      "1.0.0+0",
      "1.0.0+00",
      "1.0.0+1",
      "1.0.0+01",
      "1.0.0+001",
      "1.0.0+2",
      "1.0.0+10",
      "1.0.0+A",
      "1.0.0+a",
      "1.0.0+a.0",
      "1.0.0+a.b",
      "1.0.0+b",
      "1.0.1-0",
      "1.2.0",
      "1.10.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  std::vector<SemVer> parsed;
  for (auto text : chain) parsed.push_back(v(text));
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    for (std::size_t j = 0; j < parsed.size(); ++j) {
      // The indices give the expected result: entries 3 and 4, "0.1.25-rc.1" and "0.1.25", must
      // compare as less, and as greater when swapped. Equality is expected only for an entry with
      // itself.
      const auto expected = i <=> j;
      EXPECT_EQ(compare(parsed[i], parsed[j]), expected) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemVerOrder, Operators) {
  EXPECT_TRUE(v("0.1.26-beta.1") > v("0.1.25"));
  EXPECT_TRUE(v("0.1.25-rc.1") < v("0.1.25"));
  EXPECT_FALSE(v("0.1.25-rc.1") > v("0.1.25"));
  EXPECT_TRUE(v("0.1.25+b2") > v("0.1.25+b1"));
  EXPECT_TRUE(v("1.2.3-a+b") == v("1.2.3-a+b"));
  // Equality agrees with the ordering above: the same number with another leading zero is a
  // different version.
  EXPECT_FALSE(v("1.2.3+01") == v("1.2.3+1"));
  EXPECT_TRUE(v("1.2.3") <= v("1.2.3"));
  EXPECT_TRUE(v("1.2.3") >= v("1.2.3-z"));
}

}  // namespace
}  // namespace krvn::common
