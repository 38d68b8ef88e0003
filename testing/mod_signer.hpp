// An Ed25519 key made at test time that signs mod catalogs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace krvn::testing {

class ModSigner {
 public:
  ModSigner();
  ~ModSigner();
  ModSigner(const ModSigner&) = delete;
  ModSigner& operator=(const ModSigner&) = delete;

  // The 32-byte public key as 64 lower-case hex digits.
  std::string public_hex() const;
  // The raw 64-byte signature of `text`.
  std::string sign(std::string_view text) const;
  // The same in standard Base64 with padding.
  std::string sign_base64(std::string_view text) const;

 private:
  evp_pkey_st* key_ = nullptr;
};

}  // namespace krvn::testing
