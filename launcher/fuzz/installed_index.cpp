// "installed.json" as the disk gives it: whatever parses must write back and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = krvn::updater::parse_index(text);
  if (!index) return 0;
  auto written = krvn::updater::serialize_index(*index);
  if (!written) return 0;
  auto again = krvn::updater::parse_index(*written);
  if (!again || !(*again == *index)) std::abort();
  return 0;
}
