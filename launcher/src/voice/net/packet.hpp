// Bytes on the voice server's stream: control frames, the voice varint and voice packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krvn::voice {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kFrameHeader = 6;
inline constexpr std::uint32_t kMaxFrameBody = 8388608;

// Message types of the control stream.
enum class MsgType : std::uint16_t {
  Version = 0,
  UDPTunnel = 1,
  Authenticate = 2,
  Ping = 3,
  Reject = 4,
  ServerSync = 5,
  ChannelRemove = 6,
  ChannelState = 7,
  UserRemove = 8,
  UserState = 9,
  PermissionDenied = 12,
  CodecVersion = 21,
  ServerConfig = 24,
};

// Appends the 6-byte header (type, body length, big-endian) and the body.
void encode_frame(Bytes& out, std::uint16_t type, ByteView body);

struct Frame {
  std::uint16_t type = 0;
  Bytes body;
};

// The read side's buffer: bytes are appended at the end and whole frames taken off the front.
class FrameBuffer {
 public:
  // Room for at least `n` more bytes at the end; the span stays valid until the next call.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) { end_ += n; }
  std::size_t buffered() const { return end_ - begin_; }
  // The room held: what arrived and what prepare() was asked for, never a header's length.
  std::size_t held() const { return data_.size(); }
  // Nothing while the frame is incomplete; "message too large: N bytes" above 8 MiB.
  std::expected<std::optional<Frame>, std::string> decode_frame();

 private:
  Bytes data_ = Bytes(8192);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The voice varint, most significant byte first. Reading fails on running out of bytes and on
// the negative forms (first byte 0xF8..0xFF).
void write_voice_varint(Bytes& out, std::uint64_t value);
std::optional<std::uint64_t> read_voice_varint(ByteView in, std::size_t& pos);

struct VoicePacket {
  Bytes payload;
  std::uint64_t sequence = 0;
  std::uint32_t session = 0;
  bool last = false;
  std::uint8_t target = 0;
};

// A received voice packet: the packet, another codec (not an error: ignored), or malformed.
struct VoiceDecode {
  enum class Kind : std::uint8_t { Packet, OtherCodec, Malformed } kind = Kind::Malformed;
  std::uint8_t codec = 0;
  VoicePacket packet;
};
VoiceDecode decode_voice_packet(ByteView body);

inline constexpr std::size_t kMaxOpusPayload = 1275;

// An outgoing packet: header 0x80, sequence, Opus header (length | 0x2000 when last), payload.
Bytes encode_voice_packet(std::uint64_t sequence, ByteView payload, bool last);

}  // namespace krvn::voice
