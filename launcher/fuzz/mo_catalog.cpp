// The gettext catalogue reader behind map titles, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/map_titles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)krvn::game::mo_lookup(bytes, "01_karelia/name");
  (void)krvn::game::mo_lookup(bytes, "");
  // The tail of the input doubles as a map name for the fallback title.
  (void)krvn::game::title_from_map_name(bytes.substr(size / 2));
  return 0;
}
