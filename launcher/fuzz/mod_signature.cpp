// The signature check on any signature text and key text: never a crash, never a pass for a
// signature that is not 64 bytes of canonical Base64.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "mods/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto cut = bytes.find('\n');
  krvn::mods::CatalogMod mod;
  mod.slug = "fuzz";
  mod.version.version = "1";
  mod.version.signature = std::string(bytes.substr(0, cut));
  std::vector<std::string> keys;
  if (cut != std::string_view::npos) keys.emplace_back(bytes.substr(cut + 1));
  const bool verified = krvn::mods::verify_mod_signature(keys, mod);
  if (verified) {
    auto raw = krvn::common::decode_base64(*mod.version.signature);
    if (!raw || raw->size() != 64) std::abort();
  }
  return 0;
}
