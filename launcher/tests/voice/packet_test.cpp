/*
 * Checks the voice wire format from the outside in: framed messages, variable-length integers,
 * then the voice packets built from those integers. The frame tests push bytes into a FrameBuffer
 * through feed and take frames out with decode_frame, whose result has two layers: the outer one
 * fails when a frame is refused, the inner one is empty while bytes are still missing. Expected
 * bytes are mostly spelled out by hand, so an encoder and decoder sharing one mistake would still
 * fail.
 */
#include "voice/net/packet.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace krvn::voice {
namespace {

// Big-endian, two bytes of type and four of length: header(3, 3) is 00 03 00 00 00 03. Built apart
// from encode_frame, so it can serve as the expected value.
Bytes header(std::uint16_t type, std::uint32_t len) {
  return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8),  static_cast<std::uint8_t>(len)};
}

void feed(FrameBuffer& buffer, const Bytes& bytes) {
  // The bytes count as input only after commit, which must come after the copy and name the number
  // of bytes really written.
  auto room = buffer.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
}

TEST(Frames, RoundTripAndPartialInput) {
  Bytes wire;
  encode_frame(wire, 3, Bytes{1, 2, 3});
  encode_frame(wire, 9, Bytes{});
  ASSERT_EQ(wire.size(), 6u + 3 + 6);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), header(3, 3));

  FrameBuffer buffer;
  // One byte at a time: nothing until a frame is whole.
  std::vector<Frame> frames;
  // The first frame turns whole on byte 9 (6 of header, 3 of body). The second has no body, so it
  // is whole with its header, on byte 15.
  for (std::uint8_t b : wire) {
    feed(buffer, Bytes{b});
    auto frame = buffer.decode_frame();
    ASSERT_TRUE(frame.has_value());
    if (*frame) frames.push_back(std::move(**frame));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 3);
  EXPECT_EQ(frames[0].body, (Bytes{1, 2, 3}));
  EXPECT_EQ(frames[1].type, 9);
  EXPECT_TRUE(frames[1].body.empty());
  EXPECT_EQ(buffer.buffered(), 0u);
}

TEST(Frames, LengthLimit) {
  FrameBuffer ok;
  feed(ok, header(1, kMaxFrameBody));
  auto pending = ok.decode_frame();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());  // accepted, waiting for the body
  feed(ok, Bytes(kMaxFrameBody, 0xAB));
  auto whole = ok.decode_frame();
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->body.size(), kMaxFrameBody);

  FrameBuffer big;
  // One byte over the limit is refused on the header alone; no body is fed here.
  feed(big, header(1, kMaxFrameBody + 1));
  auto refused = big.decode_frame();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "message too large: 8388609 bytes");
}

// A header announcing the largest frame takes no room until its body comes; the body then
// arrives in reads as the connection's are and decodes whole.
TEST(Frames, RoomFollowsWhatArrives) {
  FrameBuffer buffer;
  feed(buffer, header(7, kMaxFrameBody));
  auto pending = buffer.decode_frame();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());
  EXPECT_LT(buffer.held(), 64u * 1024);

  const Bytes piece(8192, 0x5A);
  std::size_t sent = 0;
  // With the limit at 8388608 this runs 512 times and stops at 4194304 bytes, half the body, so
  // every decode in the loop must still find the frame incomplete.
  while (sent + piece.size() <= kMaxFrameBody / 2) {
    feed(buffer, piece);
    sent += piece.size();
    ASSERT_FALSE(buffer.decode_frame()->has_value());
  }
  // The undecoded header is still held along with the body so far; one piece of slack is allowed
  // on top.
  EXPECT_LE(buffer.held(), kFrameHeader + sent + piece.size());
  feed(buffer, Bytes(kMaxFrameBody - sent, 0x5A));
  auto whole = buffer.decode_frame();
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->type, 7);
  EXPECT_EQ((*whole)->body, Bytes(kMaxFrameBody, 0x5A));
  EXPECT_EQ(buffer.buffered(), 0u);
}

TEST(VoiceVarint, WriterForms) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // The values sit at the edges where the form changes. 0x3FFF is the last to fit 14 bits and
  // takes two bytes; 0x4000 needs the 0xC0 form with three. Above 28 bits a marker byte comes
  // first: 0xF0 before four bytes, 0xF4 before eight.
  const Case cases[] = {
      {0x7F, {0x7F}},
      {0x80, {0x80, 0x80}},
      {0x3FFF, {0xBF, 0xFF}},
      {0x4000, {0xC0, 0x40, 0x00}},
      {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
      {0x200000, {0xE0, 0x20, 0x00, 0x00}},
      {0x10000000, {0xF0, 0x10, 0x00, 0x00, 0x00}},
      {0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000, {0xF4, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_voice_varint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    std::size_t pos = 0;
    EXPECT_EQ(read_voice_varint(out, pos), c.value);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(VoiceVarint, ReaderRefusals) {
  // Two reasons to refuse: a first byte of 0xF8 or above, or too few bytes after it, as with 0xF0
  // followed by three of its four.
  const Bytes refused[] = {{}, {0xF8, 1}, {0xFC}, {0xFF}, {0x80}, {0xC0, 1}, {0xF0, 1, 2, 3},
                           {0xF4, 1, 2, 3, 4, 5, 6, 7}};
  for (const auto& bytes : refused) {
    std::size_t pos = 0;
    EXPECT_FALSE(read_voice_varint(bytes, pos).has_value()) << bytes.size();
  }
  // The 32-bit form ignores the low bits of its first byte.
  const Bytes f3 = {0xF3, 0, 0, 1, 0};
  std::size_t pos = 0;
  EXPECT_EQ(read_voice_varint(f3, pos), 256u);
}

TEST(VoicePackets, Decode) {
  using K = VoiceDecode::Kind;
  struct Case {
    const char* name;
    Bytes body;
    K kind;
    std::uint32_t session = 0;
    std::uint64_t sequence = 0;
    std::size_t payload = 0;
    bool last = false;
  };
  // The first byte holds the codec in its top three bits and the target in the low five: 0x9F is
  // codec 4, target 31, and 0x60 is codec 3. Session, sequence and payload header follow as
  // varints. In the payload header the low 13 bits are the length and 0x2000 marks the last
  // packet, so 0xA0 0x00 is an empty last one.
  const Case cases[] = {
      {"opus", {0x80, 5, 2, 0x03, 'a', 'b', 'c'}, K::Packet, 5, 2, 3, false},
      {"opus with target", {0x9F, 5, 2, 0x01, 'a'}, K::Packet, 5, 2, 1, false},
      {"bytes after payload ignored", {0x80, 1, 1, 0x01, 'a', 'z', 'z'}, K::Packet, 1, 1, 1},
      {"empty last", {0x80, 7, 0x80, 0x80, 0xA0, 0x00}, K::Packet, 7, 128, 0, true},
      {"32-bit session", {0x80, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, K::Packet, 0xFFFFFFFF, 0, 0},
      {"other codec", {0x60, 1, 1, 0}, K::OtherCodec},
      {"empty", {}, K::Malformed},
      {"header only", {0x80}, K::Malformed},
      {"negative session", {0x80, 0xF8, 1, 1, 0}, K::Malformed},
      {"negative session 0xFC", {0x80, 0xFC, 1, 1, 0}, K::Malformed},
      {"1FFF short", {0x80, 1, 1, 0x9F, 0xFF, 'a'}, K::Malformed},
      {"session above 32 bits", {0x80, 0xF4, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, K::Malformed},
      {"no opus header", {0x80, 1, 1}, K::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_voice_packet(c.body);
    ASSERT_EQ(d.kind, c.kind);
    if (c.kind == K::OtherCodec) {
      EXPECT_EQ(d.codec, 3);
    }
    if (c.kind != K::Packet) continue;
    EXPECT_EQ(d.packet.session, c.session);
    EXPECT_EQ(d.packet.sequence, c.sequence);
    EXPECT_EQ(d.packet.payload.size(), c.payload);
    EXPECT_EQ(d.packet.last, c.last);
  }
}

TEST(VoicePackets, EncodeOutgoing) {
  const Bytes payload = {9, 8, 7};
  EXPECT_EQ(encode_voice_packet(0, payload, false), (Bytes{0x80, 0, 3, 9, 8, 7}));
  // Outgoing packets carry no session. Sequence 130 becomes 0x80 0x82, and length 3 with the last
  // flag is 0x2003, written 0xA0 0x03.
  EXPECT_EQ(encode_voice_packet(130, payload, true), (Bytes{0x80, 0x80, 130, 0xA0, 3, 9, 8, 7}));
}

}  // namespace
}  // namespace krvn::voice
