/*
 * Frames and unframes the control stream and packs and unpacks voice packets. Received bytes go
 * into the span from prepare, commit counts them, and decode_frame is then called until it yields
 * nothing, since one read may hold several frames. Frame headers are fixed-width and big-endian;
 * voice packets use a varint whose first byte tells how many bytes follow.
 */
#include "voice/net/packet.hpp"

#include <algorithm>
#include <cstring>

namespace krvn::voice {

void encode_frame(Bytes& out, std::uint16_t type, ByteView body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  // Type 3 with a 5-byte body gives 00 03 00 00 00 05.
  const std::uint8_t header[kFrameHeader] = {
      static_cast<std::uint8_t>(type >> 8),  static_cast<std::uint8_t>(type),
      static_cast<std::uint8_t>(len >> 24),  static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8),   static_cast<std::uint8_t>(len),
  };
  out.reserve(out.size() + kFrameHeader + body.size());
  out.insert(out.end(), header, header + kFrameHeader);
  out.insert(out.end(), body.begin(), body.end());
}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t n) {
  if (data_.size() - end_ < n) {
    // Move what is left to the front before growing.
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (data_.size() - end_ < n) data_.resize(end_ + n);
  }
  return {data_.data() + end_, n};
}

std::expected<std::optional<Frame>, std::string> FrameBuffer::decode_frame() {
  const std::size_t have = end_ - begin_;
  if (have < kFrameHeader) return std::optional<Frame>{};
  const std::uint8_t* p = data_.data() + begin_;
  const auto type = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  const std::uint32_t len = (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[3]} << 16) |
                            (std::uint32_t{p[4]} << 8) | std::uint32_t{p[5]};
  // Checked before the body is complete, so an oversized length fails at once instead of waiting
  // for its bytes. Nothing is consumed: a further call returns the same error.
  if (len > kMaxFrameBody) return std::unexpected("message too large: " + std::to_string(len) + " bytes");
  // No room is taken ahead for the announced length: six bytes would buy 8 MiB. The buffer
  // grows with the bytes that arrive (prepare's growth doubles).
  if (have < kFrameHeader + len) return std::optional<Frame>{};
  Frame frame{type, Bytes(p + kFrameHeader, p + kFrameHeader + len)};
  begin_ += kFrameHeader + len;
  // An emptied buffer starts over at the front, which saves prepare the move.
  if (begin_ == end_) begin_ = end_ = 0;
  return std::optional<Frame>{std::move(frame)};
}

// The leading bits of the first byte give the size: 300 becomes 0x81 0x2C and 0x4000 becomes 0xC0
// 0x40 0x00. put keeps the low byte, so the shifts need no mask.
void write_voice_varint(Bytes& out, std::uint64_t v) {
  auto put = [&](std::uint64_t byte) { out.push_back(static_cast<std::uint8_t>(byte)); };
  if (v < 0x80) {
    put(v);
  } else if (v < 0x4000) {
    put(0x80 | (v >> 8));
    put(v);
  } else if (v < 0x200000) {
    put(0xC0 | (v >> 16));
    put(v >> 8);
    put(v);
  } else if (v < 0x10000000) {
    put(0xE0 | (v >> 24));
    put(v >> 16);
    put(v >> 8);
    put(v);
  } else if (v < (std::uint64_t{1} << 32)) {
    put(0xF0);
    for (int shift = 24; shift >= 0; shift -= 8) put(v >> shift);
  } else {
    put(0xF4);
    for (int shift = 56; shift >= 0; shift -= 8) put(v >> shift);
  }
}

// On success pos ends up just behind the value; on failure it may already be past the first byte.
// Forms longer than the value needs are accepted.
std::optional<std::uint64_t> read_voice_varint(ByteView in, std::size_t& pos) {
  auto take = [&](std::size_t n, std::uint64_t start) -> std::optional<std::uint64_t> {
    if (in.size() - pos < n) return std::nullopt;
    std::uint64_t v = start;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[pos++];
    return v;
  };
  if (pos >= in.size()) return std::nullopt;
  const std::uint8_t b = in[pos++];
  if ((b & 0x80) == 0) return b;
  if ((b & 0xC0) == 0x80) return take(1, b & 0x3F);
  if ((b & 0xE0) == 0xC0) return take(2, b & 0x1F);
  if ((b & 0xF0) == 0xE0) return take(3, b & 0x0F);
  if ((b & 0xFC) == 0xF0) return take(4, 0);
  if ((b & 0xFC) == 0xF4) return take(8, 0);
  return std::nullopt;  // negative forms
}

// kind starts as Malformed, so the early returns for short input need not set it.
VoiceDecode decode_voice_packet(ByteView body) {
  VoiceDecode out;
  if (body.empty()) return out;
  const std::uint8_t codec = body[0] >> 5;
  if (codec != 4) {
    out.kind = VoiceDecode::Kind::OtherCodec;
    out.codec = codec;
    return out;
  }
  std::size_t pos = 1;
  auto session = read_voice_varint(body, pos);
  if (!session) return out;
  auto sequence = read_voice_varint(body, pos);
  if (!sequence) return out;
  auto opus = read_voice_varint(body, pos);
  if (!opus) return out;
  // The low 13 bits are the length and 0x2000 marks the last packet: 0x2064 means 100 bytes and
  // last. Bytes behind the payload are ignored.
  const std::size_t len = *opus & 0x1FFF;
  if (body.size() - pos < len || *session > 0xFFFFFFFFu) return out;
  out.kind = VoiceDecode::Kind::Packet;
  out.packet.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
                            body.begin() + static_cast<std::ptrdiff_t>(pos + len));
  out.packet.sequence = *sequence;
  out.packet.session = static_cast<std::uint32_t>(*session);
  out.packet.last = (*opus & 0x2000) != 0;
  out.packet.target = body[0] & 0x1F;
  return out;
}

// Writes no session number, which decode_voice_packet expects, so the two are not inverses. The
// payload must stay below 0x2000 bytes, or its length would run into the last flag.
Bytes encode_voice_packet(std::uint64_t sequence, ByteView payload, bool last) {
  Bytes out;
  out.reserve(payload.size() + 8);
  out.push_back(0x80);
  write_voice_varint(out, sequence);
  write_voice_varint(out, payload.size() | (last ? 0x2000u : 0u));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace krvn::voice
