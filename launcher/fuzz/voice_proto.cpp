// The protocol-buffer decoder for every message type; the first two bytes choose the type.
#include "voice/net/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto type = static_cast<uint16_t>((data[0] << 8 | data[1]) % 32);
  (void)krvn::voice::pb::decode_control_message(type, {data + 2, size - 2});
  return 0;
}
