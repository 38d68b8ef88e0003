// Strict standard Base64 (RFC 4648 alphabet, canonical padding, no other characters).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace krvn::common {

// Errors: "Invalid input length", "Invalid padding", "Invalid byte 35, offset 4.",
// "Invalid last symbol 66, offset 3." (bits left over that a canonical encoder never sets).
std::expected<std::string, std::string> decode_base64(std::string_view text);

std::string encode_base64(std::string_view bytes);

}  // namespace krvn::common
