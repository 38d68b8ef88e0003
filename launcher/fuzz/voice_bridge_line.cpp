// One line from the game on the voice bridge.
#include <string_view>

#include "voice/bridge/bridge_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > krvn::voice::kMaxBridgeLine) return 0;
  auto in = krvn::voice::parse_incoming({reinterpret_cast<const char*>(data), size});
  if (in) (void)krvn::voice::log_safe(in->nick.value_or(""));
  return 0;
}
