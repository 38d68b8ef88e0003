/*
 * Checks base64 in both directions against fixed tables: good texts must decode and encode back to
 * the same text, bad ones must fail with the exact message.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace krvn::common {
namespace {

TEST(Base64, Canonical) {
  // "+/+/" covers symbols 62 and 63, whose bits join into fb ff bf.
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [text, bytes] : good) {
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
    EXPECT_EQ(encode_base64(bytes), text);
  }
  // Unused bits in the last symbol must be zero: 'h' is 33, binary 100001, and "Zh==" uses just
  // its top two bits, so the set low bit is refused. The '-' of the URL-safe alphabet counts as an
  // invalid byte.
  const std::pair<const char*, const char*> bad[] = {{"Zg", "Invalid input length"},
                                                     {"Zg=", "Invalid input length"},
                                                     {"Zh==", "Invalid last symbol 104, offset 1."},
                                                     {"Zm9=", "Invalid last symbol 57, offset 2."},
                                                     {"Z===", "Invalid padding"},
                                                     {"Zg=a", "Invalid padding"},
                                                     {"Zg==Zg==", "Invalid padding"},
                                                     {"Zm 9v", "Invalid byte 32, offset 2."},
                                                     {"Zm9v\n", "Invalid byte 10, offset 4."},
                                                     {"Zm-_", "Invalid byte 45, offset 2."}};
  for (const auto& [text, error] : bad) {
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

}  // namespace
}  // namespace krvn::common
