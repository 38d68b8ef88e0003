// Voice packets and the voice varint; every value read writes back in a form that reads the same.
#include <cstdlib>

#include "voice/net/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krvn::voice;
  auto decoded = decode_voice_packet({data, size});
  if (decoded.kind == VoiceDecode::Kind::Packet && decoded.packet.payload.size() > 0x1FFF) abort();
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t start = pos;
    auto v = read_voice_varint({data, size}, pos);
    if (!v) break;
    if (pos == start) abort();
    Bytes again;
    write_voice_varint(again, *v);
    std::size_t at = 0;
    if (read_voice_varint(again, at) != v || at != again.size()) abort();
  }
  return 0;
}
