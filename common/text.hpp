// Unicode-aware text helpers on UTF-8 strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvn::common {

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Trim Unicode White_Space at both ends / at the start / at the end. Invalid UTF-8 bytes are
// never white space and stop the trimming.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits at runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Number of Unicode scalar values of valid UTF-8 text; in invalid text each maximal invalid
// subpart counts as one, as it would after lossy_utf8.
std::size_t scalar_count(std::string_view s);

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart), so that
// outside text can be dumped by nlohmann without throwing.
std::string lossy_utf8(std::string_view s);

// Full Unicode lower-case mapping (one character can become several), language-neutral.
std::string to_lower(std::string_view s);
// Full Unicode upper-case mapping ("ß" becomes "SS"), language-neutral.
std::string to_upper(std::string_view s);

// ASCII-only helpers.
std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);

// Removes every trailing '/'.
std::string_view strip_trailing_slashes(std::string_view s);

// Rust-style debug form of a text, byte by byte: quoted, with \" \\ \n \r \t escaped and the
// other C0 controls and DEL as \u{hex}; other bytes are copied unchanged.
std::string debug_quoted(std::string_view s);

// Optional '+', then one or more ASCII digits, within 64 bits; nothing else, no blanks.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);

}  // namespace krvn::common
