/*
 * Turns the Base64 text of a minisign key or signature file into fixed-size fields and checks a
 * signature against a 64-byte digest with libsodium. Decoding goes from the outer Base64 to text,
 * to lines, to the binary Base64 line, whose exact length is settled before it is sliced. The
 * digest comes either from data hashed here in one go or from a caller that fed the hash piece by
 * piece. Both ways end in verify_prehashed, which alone decides whether a signature holds.
 * Failures travel back as text in std::expected.
 */
#include "common/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace krvn::common {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  // sodium_init returns 1 when the library is already initialised, so only a negative result
  // counts as failure. call_once makes concurrent first callers wait until `ready` is set.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Outer Base64 (white space around it ignored) to UTF-8 text.
std::expected<std::string, std::string> decode_file(std::string_view base64_file) {
  auto bytes = decode_base64(trim(base64_file));
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail("decoded text is not valid UTF-8");
  return bytes;
}

// Lines end at a line feed; a carriage return just before it is not part of the line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded string must outlive them. "a\r\nb\n" gives "a" and
  // "b": a final line feed adds no empty line, while an empty line in the middle is kept and
  // counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A minisign Base64 line of exactly `size` bytes.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  // The exact size is what keeps the callers' fixed substr offsets and copy_into within bounds.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

// `bytes` must hold at least N bytes; nothing is checked here.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(bytes.begin(), N, out.begin());
}

}  // namespace

std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view base64_file) {
  auto text = decode_file(base64_file);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto lines = lines_of(*text);
  if (lines.size() < 2) return fail(kInvalidEncoding);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 0, 2 and 10 below.
  // The first text line is a comment and is not looked at.
  auto bin = decode_line(lines[1], 42);
  if (!bin) return fail(kInvalidEncoding);
  const std::string_view b = *bin;
  if (b.substr(0, 2) != "Ed") return fail(kUnsupportedAlgorithm);
  MinisignPublicKey key;
  copy_into(key.key_id, b.substr(2, 8));
  copy_into(key.key, b.substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> decode_signature(std::string_view base64_file) {
  auto text = decode_file(base64_file);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto lines = lines_of(*text);
  if (lines.size() < 4) return fail(kInvalidEncoding);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  auto bin = decode_line(lines[1], 74);
  if (!bin || !lines[2].starts_with(kTrustedPrefix)) return fail(kInvalidEncoding);
  auto global = decode_line(lines[3], 64);
  if (!global) return fail(kInvalidEncoding);
  const std::string_view b = *bin;
  // Both kinds decode, so a plain "Ed" signature fails later, in verify_prehashed, with
  // kUnexpectedAlgorithm instead of kUnsupportedAlgorithm here.
  if (b.substr(0, 2) != "Ed" && b.substr(0, 2) != "ED") return fail(kUnsupportedAlgorithm);
  MinisignSignature sig;
  copy_into(sig.algorithm, b.substr(0, 2));
  copy_into(sig.key_id, b.substr(2, 8));
  copy_into(sig.signature, b.substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

struct Blake2b512::Impl {
  crypto_generichash_state state{};
};

Blake2b512::Blake2b512() : impl_(std::make_unique<Impl>()) {
  (void)sodium_ready();
  // The length given to init must match the one finish() passes to final, which is the size of the
  // array.
  static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<MinisignPrehash>);
  crypto_generichash_init(&impl_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}
Blake2b512::~Blake2b512() = default;
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;

void Blake2b512::update(std::string_view bytes) {
  // The state is gone after finish() or a move; further bytes are then ignored, and finish()
  // returns 64 zero bytes.
  if (impl_) {
    crypto_generichash_update(&impl_->state, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  }
}

MinisignPrehash Blake2b512::finish() {
  MinisignPrehash out{};
  if (impl_) {
    crypto_generichash_final(&impl_->state, out.data(), out.size());
    impl_.reset();
  }
  return out;
}

std::expected<void, std::string> verify_prehashed(const MinisignPublicKey& key,
                                                  const MinisignSignature& signature,
                                                  const MinisignPrehash& prehash) {
  // Compared first so that a signature made with another key is reported as that, not as a failed
  // verification.
  if (signature.key_id != key.key_id) return fail(kKeyIdMismatch);
  // Plain signatures are refused outright: the prehashed kind is what our packages carry.
  if (signature.algorithm != std::array<std::uint8_t, 2>{'E', 'D'}) {
    return fail(kUnexpectedAlgorithm);
  }
  if (!sodium_ready()) return fail(kVerificationFailed);
  if (crypto_sign_verify_detached(signature.signature.data(), prehash.data(), prehash.size(),
                                  key.key.data()) != 0) {
    return fail(kVerificationFailed);
  }
  // The global signature covers the 64 signature bytes followed directly by the comment without
  // its prefix: a 10-byte comment makes a 74-byte message. This ties the comment to this
  // signature, so changing either makes the check fail.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail(kVerificationFailed);
  }
  return {};
}

std::expected<void, std::string> verify_signature(const MinisignPublicKey& key,
                                                  const MinisignSignature& signature,
                                                  std::string_view data) {
  Blake2b512 prehash;
  prehash.update(data);
  return verify_prehashed(key, signature, prehash.finish());
}

std::expected<void, std::string> verify_minisign_prehashed(std::string_view base64_public_key,
                                                           std::string_view base64_signature,
                                                           const MinisignPrehash& prehash) {
  // The key is decoded first, so its error is the one reported when both inputs are malformed.
  auto key = decode_public_key(base64_public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto sig = decode_signature(base64_signature);
  if (!sig) return std::unexpected(std::move(sig.error()));
  return verify_prehashed(*key, *sig, prehash);
}

std::expected<void, std::string> verify_minisign(std::string_view base64_public_key,
                                                 std::string_view base64_signature,
                                                 std::string_view data) {
  auto key = decode_public_key(base64_public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto sig = decode_signature(base64_signature);
  if (!sig) return std::unexpected(std::move(sig.error()));
  return verify_signature(*key, *sig, data);
}

}  // namespace krvn::common
