/*
 * Converts between bytes and Base64 text and refuses text that a canonical encoder would not
 * write. Decoding goes over the text twice, first to check symbols and padding, then to collect
 * the bits, so the second pass meets only known symbols.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace krvn::common {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks a byte outside it, `=` included.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Symbols first, so that a stray character is named where it stands.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++padding;
      continue;
    }
    // After the first `=` a valid symbol is a padding error, but a foreign byte is still named:
    // `QQ=A` gives the first, `QQ=#` gives byte 35 at offset 3.
    if (padding > 0 || kTable[c] < 0) {
      if (padding > 0 && kTable[c] >= 0) return std::unexpected(std::string("Invalid padding"));
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", c, i));
    }
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  if (padding > 2) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t symbols = text.size() - padding;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // `TQ==` has the values 19 and 16, so acc is 1232 with 12 bits; shifted right by 4 it gives
    // 77, the letter M.
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A canonical encoder leaves the bits after the last byte at zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // `TR==` ends in 17 instead of 16, leaves a 1 in the four spare bits and is refused for symbol
    // 82 at offset 1.
    const std::size_t last = symbols - 1;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended over their neighbours.
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left gives two symbols and `==`, two give three and `=`.
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

}  // namespace krvn::common
