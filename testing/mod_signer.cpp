/*
 * Makes a fresh Ed25519 key pair in memory with OpenSSL and signs text with it. The key lives
 * exactly as long as its ModSigner, so a signature verifies only against the public_hex() of the
 * same object.
 */
#include "testing/mod_signer.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/base64.hpp"

namespace krvn::testing {

ModSigner::ModSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

ModSigner::~ModSigner() { EVP_PKEY_free(key_); }

std::string ModSigner::public_hex() const {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_, raw, &len) != 1) throw std::runtime_error("no public key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    // High half first: the byte 0xa5 gives 'a', then '5'.
    out.push_back(kHex[raw[i] >> 4]);
    out.push_back(kHex[raw[i] & 15]);
  }
  return out;
}

std::string ModSigner::sign(std::string_view text) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string out(64, '\0');
  std::size_t len = out.size();
  // Ed25519 fixes its own hash, so the digest argument stays null, and the text must go through in
  // one EVP_DigestSign call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return out;
}

std::string ModSigner::sign_base64(std::string_view text) const {
  return common::encode_base64(sign(text));
}

}  // namespace krvn::testing
