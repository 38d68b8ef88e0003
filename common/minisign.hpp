// minisign public keys and signatures; only prehashed ("ED") signatures are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace krvn::common {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kKeyIdMismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed" plain, "ED" prehashed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // line 3 after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Both take the Base64 of the whole file text (white space around it is ignored). Errors: the
// Base64 or UTF-8 decoder's text, kInvalidEncoding, kUnsupportedAlgorithm.
std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view base64_file);
std::expected<MinisignSignature, std::string> decode_signature(std::string_view base64_file);

// Key id, then prehashed kind, then Ed25519 over BLAKE2b-512(data), then the global signature
// over signature + trusted comment. Errors: kKeyIdMismatch, kUnexpectedAlgorithm,
// kVerificationFailed.
std::expected<void, std::string> verify_signature(const MinisignPublicKey& key,
                                                  const MinisignSignature& signature,
                                                  std::string_view data);

// The three steps above with the first error met.
std::expected<void, std::string> verify_minisign(std::string_view base64_public_key,
                                                 std::string_view base64_signature,
                                                 std::string_view data);

}  // namespace krvn::common
