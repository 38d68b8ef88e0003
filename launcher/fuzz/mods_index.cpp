// "krvn_mods.json" as the (user-writable) game folder gives it: whatever parses must write back
// and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mods/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = krvn::mods::parse_installed_mods(text);
  if (!index) return 0;
  auto written = krvn::mods::serialize_installed_mods(*index);
  if (!written) return 0;
  auto again = krvn::mods::parse_installed_mods(*written);
  if (!again || !(*again == *index)) std::abort();
  return 0;
}
