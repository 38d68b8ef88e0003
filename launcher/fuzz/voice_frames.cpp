// Control frames from the voice server, split off a buffer fed in pieces.
#include <cstring>

#include "voice/net/packet.hpp"
#include "voice/net/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krvn::voice::FrameBuffer buffer;
  // The first byte picks the piece size, so frames straddle reads.
  const size_t step = size ? (data[0] % 64) + 1 : 1;
  for (size_t at = size ? 1 : 0; at < size; at += step) {
    const size_t n = std::min(step, size - at);
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), data + at, n);
    buffer.commit(n);
    for (;;) {
      auto frame = buffer.decode_frame();
      if (!frame || !*frame) break;
      (void)krvn::voice::pb::decode_control_message((*frame)->type, (*frame)->body);
    }
  }
  return 0;
}
