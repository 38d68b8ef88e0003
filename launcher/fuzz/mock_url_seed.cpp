// The mock content base's URL seed: any text is either no seed or a 64-bit number whose
// lower-case spelling reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "updater/mock_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seed = krvn::updater::mock_url_seed(text);
  if (seed) {
    auto again = krvn::updater::mock_url_seed(fmt::format("mock://{:x}/x", *seed));
    if (again != seed) std::abort();
  }
  (void)krvn::updater::mock_url_seed("mock://" + std::string(text));
  return 0;
}
