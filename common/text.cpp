/*
 * Walks UTF-8 bytes with one decoder that steps over invalid input instead of failing. Each step
 * covers at least one byte and stays inside the text, so the loops for white space, validity,
 * counting and repair end on any input. Trimming and splitting return views into the caller's
 * bytes, which must outlive them. Case mapping repairs the text first, takes it through UTF-16 and
 * ICU and back, and falls back to ASCII letters on failure.
 */
#include "common/text.hpp"

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace krvn::common {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One step of decoding: a scalar value, or an invalid subpart of `length` bytes.
struct Step {
  // Optional because U+0000 is a valid scalar, so a zero could not mark an invalid step.
  std::optional<char32_t> scalar;
  std::size_t length;
};

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Decodes at `pos`. An invalid sequence covers its maximal subpart: the lead byte and every
// continuation byte that could still have led to a valid sequence, so a truncated sequence
// counts once while stray bytes count one by one.
Step decode(std::string_view s, std::size_t pos) {
  // The caller must keep pos below s.size(). The cast matters where char is signed: a lead byte
  // would compare as negative and pass for ASCII.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};

  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t value = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Together with
  // stray continuation bytes and F5 to FF they end in the last branch as one invalid byte each.
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    value = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {std::nullopt, 1};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    // A text ending in E2 82 stops here with i = 2, so both bytes form one invalid step.
    if (pos + i >= s.size()) return {std::nullopt, i};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is not consumed: E2 28 gives an invalid step of length 1, and 28 is then
    // decoded as '('.
    if (!in_range(b, lo, hi)) return {std::nullopt, i};
    // The narrowed range holds for the second byte only; later bytes may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, i};
}

// Sets length even when the answer is false, since callers also use it to step over other
// characters.
bool white_at(std::string_view s, std::size_t pos, std::size_t& length) {
  const Step step = decode(s, pos);
  length = step.length;
  return step.scalar && is_white_space(*step.scalar);
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  std::size_t length = 0;
  while (pos < s.size() && white_at(s, pos, length)) pos += length;
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Forward scan: walking backwards would have to re-find sequence starts in invalid text.
  std::size_t end = 0;
  std::size_t pos = 0;
  std::size_t length = 0;
  while (pos < s.size()) {
    const bool white = white_at(s, pos, length);
    pos += length;
    // Moves only past characters that are not white space, so inner blanks stay: "a b  " leaves
    // end at 3.
    if (!white) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  std::size_t length = 0;
  while (pos < s.size()) {
    if (white_at(s, pos, length)) {
      // The test drops empty pieces. In " a  b" the blank at 2 closes "a", the one at 3 finds
      // start == pos and adds nothing.
      if (pos > start) pieces.push_back(s.substr(start, pos - start));
      start = pos + length;
    }
    pos += length;
  }
  // The last piece has no white space after it to close it.
  if (pos > start) pieces.push_back(s.substr(start));
  return pieces;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Step step = decode(s, pos);
    if (!step.scalar) return false;
    pos += step.length;
  }
  return true;
}

// Each invalid subpart counts as one, as it would after lossy_utf8.
std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) pos += decode(s, pos).length;
  return count;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  // Only a first guess: one stray byte grows to three.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Step step = decode(s, pos);
    if (step.scalar) {
      out.append(s.substr(pos, step.length));
    } else {
      out.append(kReplacementUtf8);
    }
    pos += step.length;
  }
  return out;
}

namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Full case mapping through ICU in the root locale; ASCII mapping when ICU cannot help.
std::string map_case(std::string_view input, bool upper) {
  // Gets the repaired text, so the result is valid UTF-8 on this path too.
  const auto fallback = [upper](const std::string& text) {
    return upper ? ascii_upper(text) : ascii_lower(text);
  };
  // u_strFromUTF8 reports an error on ill-formed input, which would lose the full mapping for the
  // whole text.
  const std::string valid = is_valid_utf8(input) ? std::string(input) : lossy_utf8(input);
  if (valid.empty()) return valid;
  // ICU counts in int32_t; a mapped text can grow to three times its UTF-16 length.
  if (valid.size() > INT32_MAX / 4) return fallback(valid);

  UErrorCode err = U_ZERO_ERROR;
  // UTF-8 never takes fewer bytes than UTF-16 takes units, so the byte count is always enough
  // room.
  std::u16string wide(valid.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, valid.data(),
                static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return fallback(valid);
  wide.resize(static_cast<std::size_t>(wide_len));

  // The root locale "" gives the language-neutral mapping, final sigma included.
  std::u16string lower(wide.size() + 16, u'\0');
  // Two tries: on overflow ICU returns the length it needs, and the second try has exactly that.
  // Twenty "ß" get 36 units at first, but their upper case needs 40.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls return at once when the code passed in is already a failure, so it is cleared
    // before each try.
    err = U_ZERO_ERROR;
    const int32_t n =
        upper ? u_strToUpper(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                             wide_len, "", &err)
              : u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                             wide_len, "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    // An exact fit leaves no room for a terminator, which ICU reports as a warning; U_FAILURE lets
    // that through.
    if (U_FAILURE(err)) return fallback(valid);
    lower.resize(static_cast<std::size_t>(n));
    break;
  }
  if (U_FAILURE(err)) return fallback(valid);

  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  // Measures only: with no buffer, overflow is the expected outcome and out_len receives the size.
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), static_cast<int32_t>(lower.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return fallback(valid);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, &out_len, lower.data(), static_cast<int32_t>(lower.size()),
              &err);
  if (U_FAILURE(err)) return fallback(valid);
  return out;
}

}  // namespace

std::string to_lower(std::string_view input) { return map_case(input, false); }

std::string to_upper(std::string_view input) { return map_case(input, true); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside A to Z, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, or bytes from 0x80 up could be negative and be escaped as controls.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  // Drops one sign only: "+" is then empty and "++1" fails at its second plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. After
    // 1844674407370955161 a 5 still fits and gives the maximum; a 6 lowers the limit by one and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace krvn::common
