// Whether a catalog version may be installed: its Ed25519 signature over the canonical text and
// the safety of its file paths and digests. Pure functions of their inputs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mods/catalog.hpp"

namespace krvn::mods {

inline constexpr std::string_view kModPrefix = "res_mods/0.9.7/";
// The floor below which emptied folders are removed: the prefix without its final '/'.
inline constexpr std::string_view kModFloor = "res_mods/0.9.7";

// "krvn-mod-v1", slug, version, then path TAB size TAB sha256 per file in path byte order.
std::string signed_text(const CatalogMod& mod);

// The suffix of a mod file on its way in, beside its target.
inline constexpr std::string_view kStagingSuffix = ".krvnmod";

bool verify_mod_signature(const std::vector<std::string>& keys, const CatalogMod& mod);
// Safe paths, each named once (ASCII case aside) and none ending in the staging suffix, and
// 64 hexadecimal digits per digest.
bool verify_mod_files(const std::vector<CatalogFile>& files);

// Inside "res_mods/0.9.7/", no piece empty, "." or "..", no control character (by code point),
// none of \ : < > " | ? *, no ".exe" or ".dll" ending in any case, no final "." or " " (Windows
// drops them, so "x.dll." would become "x.dll") and no DOS device name as a piece.
bool is_safe_mod_path(std::string_view path);

// One path component: 1 to 64 of A-Z a-z 0-9 . _ -, and not "." or "..".
bool is_safe_slug(std::string_view slug);

// The signature and then the files, as the list and the install apply them. The slug names the
// mod's backup folder, so a slug that is no plain path component never verifies either.
inline bool version_verifies(const std::vector<std::string>& keys, const CatalogMod& mod) {
  return verify_mod_signature(keys, mod) && verify_mod_files(mod.version.files) &&
         is_safe_slug(mod.slug);
}

}  // namespace krvn::mods
