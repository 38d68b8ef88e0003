// Discord IPC frames as they arrive from the socket: the header, the payload and the reply
// checks the presence task makes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "game/discord_ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint8_t header_bytes[8];
  std::memcpy(header_bytes, data, 8);
  const auto header = krvn::game::decode_header(header_bytes);
  if (header.length > krvn::game::kMaxFrameLength) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 8, size - 8);
  const auto payload = krvn::game::decode_payload(rest.substr(0, header.length));
  if (payload.is_object()) {
    auto evt = payload.find("evt");
    (void)(evt != payload.end() && *evt == "READY");
    auto nonce = payload.find("nonce");
    (void)(nonce != payload.end() && nonce->is_string());
  }
  (void)krvn::game::encode_frame(header.opcode, payload);
  return 0;
}
