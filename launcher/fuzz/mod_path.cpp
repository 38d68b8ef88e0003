// The mod path rule on any bytes: a path it accepts never leaves the mod folder when joined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/win_path.hpp"
#include "mods/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  (void)krvn::mods::is_safe_slug(path);
  if (!krvn::mods::is_safe_mod_path(path)) return 0;
  // The join may refuse more than the rule does (the install then refuses the mod); what it
  // accepts must stay inside the mod folder.
  auto parts = krvn::relative_components(path);
  if (!parts) return 0;
  if (parts->size() < 3 || (*parts)[0] != "res_mods" || (*parts)[1] != "0.9.7") {
    std::abort();
  }
  return 0;
}
