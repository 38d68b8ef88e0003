#include "common/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace krvn::common {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(TextWhiteSpace, MatchesTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Near misses: controls beside the range, zero-width characters, the old Mongolian separator.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x1FFF, 0x200B, 0x200C,
                     0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

struct TrimCase {
  std::string_view input;
  std::string_view both;
  std::string_view start;
  std::string_view end;
};

TEST(TextTrim, TrimsUnicodeWhiteSpaceOnly) {
  const TrimCase cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      // U+3000, U+00A0, U+0085, U+2029 are white space in UTF-8 form.
      {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},
      {"\xC2\x85x\xE2\x80\xA9", "x", "x\xE2\x80\xA9", "\xC2\x85x"},
      // A lone 0x85 or 0xA0 byte is invalid, not U+0085 / U+00A0, and stops the trimming.
      {" \x85 ", "\x85", "\x85 ", " \x85"},
      {"\xA0 x", "\xA0 x", "\xA0 x", "\xA0 x"},
      // A truncated U+3000 is not white space either.
      {"x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
      // Zero-width space and BOM are not white space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(trim(c.input), c.both);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
  }
}

TEST(TextTrim, ReturnsAViewIntoTheInput) {
  const std::string s = "  abc  ";
  const std::string_view t = trim(s);
  EXPECT_EQ(t.data(), s.data() + 2);
}

TEST(TextSplit, SplitsAtRunsWithoutEmptyPieces) {
  EXPECT_THAT(split_white_space(""), IsEmpty());
  EXPECT_THAT(split_white_space(" \t\n "), IsEmpty());
  EXPECT_THAT(split_white_space("a"), ElementsAre("a"));
  EXPECT_THAT(split_white_space("  a\t\n b\xE2\x80\x83z  "), ElementsAre("a", "b", "z"));
  EXPECT_THAT(split_white_space("x\xC2\xA0\xC2\xA0y"), ElementsAre("x", "y"));
  // Invalid bytes stay inside their piece.
  EXPECT_THAT(split_white_space("x\xA0y \xFF"), ElementsAre("x\xA0y", "\xFF"));
}

TEST(TextUtf8, ValidityAndScalarCount) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));          // overlong

  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(scalar_count("\xF0\x9F\x98\x80\xE2\x82\xAC"), 2u);
}

struct LossyCase {
  std::string_view input;
  std::string expected;
};

TEST(TextUtf8, LossyReplacesEachMaximalInvalidSubpart) {
  const LossyCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80\xEF\xBF\xBF", "\xF0\x9F\x98\x80\xEF\xBF\xBF"},
      {std::string_view("a\0b", 3), std::string("a\0b", 3)},
      // A truncated sequence is one subpart.
      {"Hello\xF0\x90\x80World", "Hello" + fffd(1) + "World"},
      {"\xE2\x82", fffd(1)},
      {"\xE2\x82Z", fffd(1) + "Z"},
      // Bytes that can never start or continue a valid sequence count one by one.
      {"\xC0\x80", fffd(2)},
      {"\xC1\xBF", fffd(2)},
      {"\xE0\x80\x80", fffd(3)},
      {"\xED\xA0\x80", fffd(3)},
      {"\xF4\x90\x80\x80", fffd(4)},
      {"\xF5\x80", fffd(2)},
      {"\x80\xBF", fffd(2)},
      {"\xFF\xFE", fffd(2)},
      // A valid sequence right after a broken one survives.
      {"\xE2\xC3\xA9", fffd(1) + "\xC3\xA9"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", fffd(1) + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    const std::string out = lossy_utf8(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(TextUtf8, ScalarCountCountsInvalidSubpartsAsOne) {
  EXPECT_EQ(scalar_count("a\xF0\x90\x80z"), 3u);
  EXPECT_EQ(scalar_count("\xC0\x80"), 2u);
}

struct LowerCase {
  std::string_view input;
  std::string_view expected;
};

TEST(TextLower, FullLanguageNeutralMapping) {
  const LowerCase cases[] = {
      {"", ""},
      {"HeLLo 123", "hello 123"},
      {"\xC3\x80\xC3\x89\xC3\x96", "\xC3\xA0\xC3\xA9\xC3\xB6"},  // ÀÉÖ
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ
      // İ becomes two scalars (i + combining dot): no Turkish tailoring.
      {"\xC4\xB0", "i\xCC\x87"},
      {"I", "i"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s
      // Final sigma: ς at the end of a word, σ elsewhere.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"\xCE\xA3", "\xCF\x83"},
      {"A\xCE\xA3 B", "a\xCF\x82 b"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
      // Invalid input is made valid first.
      {"A\xFFZ\xF0\x90\x80", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(to_lower(c.input), c.expected);
  }
}

TEST(TextCase, UpperUsesTheFullMapping) {
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");  // one character becomes two
  EXPECT_EQ(to_upper("\xD1\x91"), "\xD0\x81");          // ё
  EXPECT_EQ(to_upper("\xEF\xAC\x81"), "FI");              // the ligature fi
  EXPECT_EQ(to_upper("a\xFF"), "A\xEF\xBF\xBD");
}

TEST(TextAscii, LowerPrefixAndSlashes) {
  EXPECT_EQ(ascii_lower("AbC-Z@[\xC3\x80"), "abc-z@[\xC3\x80");
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_TRUE(starts_with("abc", "ab"));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_FALSE(starts_with("abc", "AB"));

  EXPECT_EQ(strip_trailing_slashes(""), "");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
  EXPECT_EQ(strip_trailing_slashes("http://h/a//"), "http://h/a");
  EXPECT_EQ(strip_trailing_slashes("/a/b"), "/a/b");
}

}  // namespace
}  // namespace krvn::common

namespace krvn::common {
namespace {

TEST(TextDecimal, OptionalPlusThenDigitsWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace krvn::common
