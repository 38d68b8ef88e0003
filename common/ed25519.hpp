// Plain Ed25519 verification of a detached signature over a whole message.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace krvn::common {

// Cofactorless RFC 8032 verification ([S]B - [k]A encoded and compared with R) as OpenSSL does
// it: a non-canonical S is refused, while small-order keys are accepted. libsodium, which the
// minisign check uses, refuses those keys, so it cannot serve signers that rely on the plain rule.
bool verify_ed25519(const std::array<std::uint8_t, 32>& public_key,
                    const std::array<std::uint8_t, 64>& signature, std::string_view message);

}  // namespace krvn::common
