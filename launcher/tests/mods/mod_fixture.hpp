// Catalog mods signed by a key made in the test.
#pragma once

#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "mods/catalog.hpp"
#include "mods/verify.hpp"
#include "testing/mod_signer.hpp"

namespace krvn::mods::test {

inline std::string sha256_hex(std::string_view bytes) {
  common::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

// Size and digest both come from content, so a test makes a mismatch by serving or storing other
// bytes.
inline CatalogFile file_of(std::string path, std::string_view content, std::string url = {}) {
  return {std::move(path), content.size(), sha256_hex(content), std::move(url)};
}

inline CatalogMod mod_of(std::string slug, std::string version, std::vector<CatalogFile> files) {
  CatalogMod mod;
  mod.slug = std::move(slug);
  // Reads mod.slug because the slug parameter has already been moved from.
  mod.name = "Mod " + mod.slug;
  mod.version.version = std::move(version);
  mod.version.files = std::move(files);
  return mod;
}

// Call this last: the signature covers signed_text of the mod as it stands now, so changing signed
// content afterwards invalidates it.
inline CatalogMod signed_by(const testing::ModSigner& signer, CatalogMod mod) {
  mod.version.signature = signer.sign_base64(signed_text(mod));
  return mod;
}

}  // namespace krvn::mods::test
