// The mod catalog as the web API sends it: read, listed and signed-text built without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mods/catalog.hpp"
#include "mods/list.hpp"
#include "mods/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = krvn::mods::parse_catalog(text);
  if (!catalog) return 0;
  for (const auto& mod : catalog->mods) {
    (void)krvn::mods::signed_text(mod);
    (void)krvn::mods::verify_mod_files(mod.version.files);
  }
  (void)krvn::mods::build_mod_entries("/nonexistent", catalog->mods, {}, {}, false);
  return 0;
}
