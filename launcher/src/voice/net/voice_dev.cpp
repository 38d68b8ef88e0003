/*
 * Reads voice credentials from an environment variable holding JSON. The text is parsed into a
 * plain record through the field table, then copied into the session's credentials, with the
 * fingerprint converted from text to bytes on the way.
 */
#include "voice/net/voice_dev.hpp"

#include "common/record.hpp"
#include "common/text.hpp"
#include "core/config.hpp"
#include "logging/logging.hpp"

namespace krvn::voice {
struct Dev {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::optional<std::string> cert_sha256;
};
}  // namespace krvn::voice

template <>
struct krvn::common::Record<krvn::voice::Dev> {
  using D = krvn::voice::Dev;
  static constexpr std::string_view name = "Dev";
  static constexpr auto fields =
      std::make_tuple(required("host", &D::host), required("port", &D::port),
                      required("username", &D::username), required("password", &D::password),
                      field("cert_sha256", &D::cert_sha256));
};

namespace krvn::voice {

std::optional<Pin> normalize_cert_sha256(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Pin pin{};
  std::size_t digits = 0;
  for (char c : text) {
    const int n = nibble(c);
    if (n < 0) continue;
    // Checked before the write, since a 65th digit would index past the 32 bytes.
    if (digits == 64) return std::nullopt;
    // Two digits fill a byte, high half first: "a" makes 0x0a, then "b" shifts it to 0xab.
    // Separators are skipped, so "AB:CD" reads like "abcd".
    pin[digits / 2] = static_cast<std::uint8_t>((pin[digits / 2] << 4) | n);
    ++digits;
  }
  if (digits != 64) return std::nullopt;
  return pin;
}

std::expected<VoiceCredentials, std::string> parse_voice_dev(std::string_view json) {
  auto dev = common::parse<Dev>(json);
  if (!dev) return std::unexpected(dev.error());
  VoiceCredentials creds{dev->host, dev->port, dev->username, dev->password, std::nullopt};
  if (dev->cert_sha256) creds.pin = normalize_cert_sha256(*dev->cert_sha256);
  return creds;
}

std::optional<VoiceCredentials> voice_dev_token() {
  auto raw = process_env("KRVN_VOICE_DEV");
  // Text that is not valid UTF-8 is dropped here too, without the warning below.
  if (!raw || !common::is_valid_utf8(*raw) || common::trim(*raw).empty()) return std::nullopt;
  auto creds = parse_voice_dev(*raw);
  if (!creds) {
    KRVN_WARN("krvn_launcher_lib::voice", "voice: KRVN_VOICE_DEV is not valid JSON ({}), ignored",
              creds.error());
    return std::nullopt;
  }
  return std::move(*creds);
}

}  // namespace krvn::voice
