// The credentials of one voice session, and the development override KRVN_VOICE_DEV that
// supplies them without the web API.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::voice {

using Pin = std::array<std::uint8_t, 32>;

struct VoiceCredentials {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::optional<Pin> pin;
};

// The hexadecimal digits of `text` (everything else dropped) as 32 bytes, when exactly 64.
std::optional<Pin> normalize_cert_sha256(std::string_view text);

// The override's JSON (object or array form) as credentials; the error is the reader's text.
std::expected<VoiceCredentials, std::string> parse_voice_dev(std::string_view json);

// KRVN_VOICE_DEV, read anew on every call; unset or blank gives nothing silently, text that
// does not read gives the warning and nothing.
std::optional<VoiceCredentials> voice_dev_token();

}  // namespace krvn::voice
