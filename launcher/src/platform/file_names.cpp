/*
 * Builds the key by which two relative paths are compared as names on the player's disk, and
 * recognises device names. A path is split into components, each is tested and trimmed, and then
 * upper-cased by the ASCII or the Unicode route before being joined again. The ASCII route also
 * serves when the Unicode library reports a failure, so a key still results, though letters
 * outside ASCII then keep their case.
 */
#include "platform/file_names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "common/text.hpp"
#include "platform/win_path.hpp"

namespace krvn::platform {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_ascii_upper(std::string& out, std::string_view s) {
  for (char c : s) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// NFC, then each code point's simple upper-case form (NTFS keeps one upper-case table of code
// units, no full mappings such as "ß" to "SS"), then NFC again for what the mapping decomposed.
void append_unicode_upper(std::string& out, std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    append_ascii_upper(out, s);
    return;
  }
  icu::UnicodeString text = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))),
      status);
  icu::UnicodeString upper;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    upper.append(static_cast<UChar32>(u_toupper(c)));
    // A code point beyond U+FFFF takes two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
  }
  upper = nfc->normalize(upper, status);
  // One test covers both normalisations, since ICU calls do nothing once the status holds a
  // failure. Nothing has been appended to out before this point.
  if (U_FAILURE(status)) {
    append_ascii_upper(out, s);
    return;
  }
  upper.toUTF8String(out);
}

}  // namespace

bool is_reserved_device_name(std::string_view component) {
  // Cut at the first dot, so "nul.tar.gz" leaves "nul"; the loop below then turns "nul " from "nul
  // .txt" into "nul" as well.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = common::ascii_lower(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" ||
      lower == "conout$") {
    return true;
  }
  if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
  const std::string_view digit = std::string_view(lower).substr(3);
  // Exactly one digit: "com1" is reserved, while "com", "com0" and "com10" are not. The
  // superscript digits are compared as their two UTF-8 bytes.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::optional<std::string> file_name_key(std::string_view relative_path) {
  auto components = relative_components(relative_path);
  if (!components) return std::nullopt;
  std::string out;
  out.reserve(relative_path.size());
  for (std::string_view part : *components) {
    // For "Mods. " the last kept character is at index 3, so "Mods" remains and the key is "MODS".
    const auto kept = part.find_last_not_of(". ");
    if (kept == std::string_view::npos || is_reserved_device_name(part)) return std::nullopt;
    part = part.substr(0, kept + 1);
    // A trimmed component has at least one character, so an empty out means the first component
    // and needs no separator.
    if (!out.empty()) out += '/';
    if (is_ascii(part)) {
      append_ascii_upper(out, part);
    } else if (common::is_valid_utf8(part)) {
      append_unicode_upper(out, part);
    } else {
      // Bytes that are no UTF-8 stay as they are: two such names are one only when equal.
      append_ascii_upper(out, part);
    }
  }
  return out;
}

}  // namespace krvn::platform
