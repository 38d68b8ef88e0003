/*
 * Pins down what parse_update_info accepts and how its refusals read, from JSON text alone. A
 * table of bad bodies checks how each message starts and that a position follows. The other tests
 * take accepted input: optional fields, the array form with the largest size, and repeated or
 * escaped keys. They look at the result through find_platform or directly in the platforms map.
 */
#include "update/reply.hpp"

#include <gtest/gtest.h>

namespace krvn::bootstrap::update {
namespace {

struct BadReply {
  const char* body;
  const char* error_start;  // the reader's text before " at line L column C"
};

// The row's name in the test names and in failure messages.
void PrintTo(const BadReply& c, std::ostream* os) { *os << (*c.body ? c.body : "(empty)"); }

class ReplyRefusal : public ::testing::TestWithParam<BadReply> {};

TEST_P(ReplyRefusal, NamesTheFault) {
  auto info = parse_update_info(GetParam().body);
  // ASSERT, because error() may only be called when no value is held.
  ASSERT_FALSE(info.has_value()) << GetParam().body;
  // Only the start is compared, so a row need not state the line and column, which the next two
  // checks merely require to be present.
  EXPECT_TRUE(info.error().starts_with(GetParam().error_start)) << info.error();
  EXPECT_NE(info.error().find(" at line "), std::string::npos) << info.error();
  EXPECT_NE(info.error().find(" column "), std::string::npos) << info.error();
}

// Some rows fix an order or a limit. A null still counts as an occurrence, so `size` given as null
// and then as 1 is a duplicate. An empty platform object is reported for `url`, not for
// `signature`. 18446744073709551616 is one above the largest u64 and is refused as floating point
// instead of wrapping to 0. In the array rows the length is the number of elements found: `["u"]`
// gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyRefusal,
    ::testing::Values(
        BadReply{R"({"platforms":{}})", "missing field `version`"},
        BadReply{R"({"version":"1.0.0","version":"1.0.1"})", "duplicate field `version`"},
        BadReply{
            R"({"version":"1","platforms":{"k":{"url":"u","size":null,"size":1,"signature":"s"}}})",
            "duplicate field `size`"},
        BadReply{R"({"version":"1","platforms":{"k":{"signature":"s"}}})", "missing field `url`"},
        BadReply{R"({"version":"1","platforms":{"k":{}}})", "missing field `url`"},
        BadReply{R"({"version":"1","platforms":{"k":{"url":"u"}}})", "missing field `signature`"},
        BadReply{R"({"version":null})", "invalid type: null, expected a string"},
        BadReply{R"({"version":"1","platforms":null})", "invalid type: null, expected a map"},
        BadReply{R"({"version":"1","platforms":[]})", "invalid type: sequence, expected a map"},
        BadReply{R"({"version":"1","platforms":{"k":null}})",
                "invalid type: null, expected struct Platform"},
        BadReply{R"({"version":"1","platforms":{"k":"u"}})",
                "invalid type: string \"u\", expected struct Platform"},
        BadReply{R"({"version":"1","platforms":{"k":{"url":null,"signature":"s"}}})",
                "invalid type: null, expected a string"},
        BadReply{R"({"version":"1","platforms":{"k":{"url":"u","signature":"s","sha256":5}}})",
                "invalid type: integer `5`, expected a string"},
        BadReply{R"({"version":"1","platforms":{"k":{"url":"u","signature":"s","size":-1}}})",
                "invalid value: integer `-1`, expected u64"},
        BadReply{R"({"version":"1","platforms":{"k":{"url":"u","signature":"s","size":1.0}}})",
                "invalid type: floating point"},
        BadReply{
            R"({"version":"1","platforms":{"k":{"url":"u","signature":"s","size":18446744073709551616}}})",
            "invalid type: floating point"},
        BadReply{R"({"version":"1","platforms":{"k":{"url":"u","signature":"s","size":"4"}}})",
                "invalid type: string \"4\", expected u64"},
        BadReply{R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct UpdateInfo"},
        BadReply{R"([])", "invalid length 0, expected struct UpdateInfo with 2 elements"},
        BadReply{R"(["1",{"k":[]}])", "invalid length 0, expected struct Platform with 4 elements"},
        BadReply{R"(["1",{"k":["u"]}])",
                "invalid length 1, expected struct Platform with 4 elements"},
        BadReply{R"(["1",{},3])", "trailing"}, BadReply{R"({"version":"1"} x)", "trailing"},
        BadReply{R"({"version":"1","extra":[1,}})", ""}, BadReply{"", ""}));

// An unknown member is skipped with all that is nested in it, null means the same as leaving
// `size` or `sha256` out, and white space after the closing brace is allowed.
TEST(Reply, OptionalFieldsTakeTheirDefaults) {
  auto info = parse_update_info(
      R"({"version":" 1.4.0","x":{"deep":[1,{"a":null}]},"platforms":{)"
      R"("linux-app-x86_64":{"url":"https://h/p.zip","signature":"c2ln","size":null,"sha256":null},)"
      R"("other":{"url":"u","signature":"s","size":0,"sha256":"ABC"}}})"
      "\n ");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->version, " 1.4.0");  // held as written
  const Platform* mine = find_platform(*info, "linux-app-x86_64");
  // ASSERT, because the lines below dereference the pointer.
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->url, "https://h/p.zip");
  EXPECT_FALSE(mine->size.has_value());
  EXPECT_FALSE(mine->sha256.has_value());
  const Platform* other = find_platform(*info, "other");
  ASSERT_NE(other, nullptr);
  // Zero is a stated size and must not be taken for a missing one.
  EXPECT_EQ(other->size, 0u);
  EXPECT_EQ(other->sha256, "ABC");
  // Platform names are matched with their case.
  EXPECT_EQ(find_platform(*info, "Linux-App-x86_64"), nullptr);
}

// Both structs may also come as arrays, with the fields in fixed order: version, platforms; and
// url, signature, size, sha256. Optional ones at the end may be left out, as `["2.0.0"]` and
// `["u2","s2"]` do.
TEST(Reply, ArrayFormAndLimits) {
  auto bare = parse_update_info(R"(["2.0.0"])");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(bare->platforms.empty());

  auto full =
      parse_update_info(R"(["2.0.0",{"k":["u","s",18446744073709551615,"ff"],"k2":["u2","s2"]}])");
  ASSERT_TRUE(full.has_value()) << full.error();
  // The largest u64, one below the number the table refuses. It must come through exactly, which a
  // detour through a double would not allow.
  EXPECT_EQ(full->platforms.at("k").size, 18446744073709551615ull);
  EXPECT_EQ(full->platforms.at("k2").signature, "s2");
  EXPECT_FALSE(full->platforms.at("k2").size.has_value());
}

// In the platforms map a repeated key replaces the earlier entry, while a repeated struct field is
// an error in the table above. The fields may also come in any order: here the version follows the
// platforms.
TEST(Reply, RepeatedPlatformKeyKeepsTheLaterEntry) {
  auto info = parse_update_info(
      R"({"platforms":{"k":{"url":"a","signature":"s"},"k":{"url":"b","signature":"s"}},)"
      R"("\u0076ersion":"1.0.0","Version":"x"})");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->version, "1.0.0");  // the escaped key is the field; "Version" is not
  EXPECT_EQ(info->platforms.at("k").url, "b");
}

}  // namespace
}  // namespace krvn::bootstrap::update
