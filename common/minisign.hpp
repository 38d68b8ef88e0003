// minisign public keys and signatures; only prehashed ("ED") signatures are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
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

using MinisignPrehash = std::array<std::uint8_t, 64>;

// The BLAKE2b-512 digest a prehashed signature signs, fed piece by piece (while downloading),
// so a package is never held whole. Finished once; the state is spent afterwards.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;

  void update(std::string_view bytes);
  MinisignPrehash finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Key id, then prehashed kind, then Ed25519 over BLAKE2b-512(data), then the global signature
// over signature + trusted comment. Errors: kKeyIdMismatch, kUnexpectedAlgorithm,
// kVerificationFailed.
std::expected<void, std::string> verify_signature(const MinisignPublicKey& key,
                                                  const MinisignSignature& signature,
                                                  std::string_view data);
// The same with the BLAKE2b-512 digest of the data already taken.
std::expected<void, std::string> verify_prehashed(const MinisignPublicKey& key,
                                                  const MinisignSignature& signature,
                                                  const MinisignPrehash& prehash);

// The three steps above with the first error met.
std::expected<void, std::string> verify_minisign(std::string_view base64_public_key,
                                                 std::string_view base64_signature,
                                                 std::string_view data);
std::expected<void, std::string> verify_minisign_prehashed(std::string_view base64_public_key,
                                                           std::string_view base64_signature,
                                                           const MinisignPrehash& prehash);

}  // namespace krvn::common
