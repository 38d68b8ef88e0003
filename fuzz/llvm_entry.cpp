// Runs a target written against the common fuzzing entry point through this driver.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace krvn::fuzz {

void one_input(std::string_view bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace krvn::fuzz
