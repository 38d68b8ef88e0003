// The hand-written codec against protoc-generated code as the oracle.
#include "voice/net/proto.hpp"

#include <gtest/gtest.h>

#include "oracle.pb.h"

namespace krvn::voice {
namespace {

// Copies by iterator because serialized messages may hold zero bytes, which would end a C string
// early.
template <class M>
Bytes serialized(const M& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// A failed decode is recorded here, while a message of another type comes back as a default T
// without a report of its own. The caller's field checks then fail, and std::get is never reached
// with the wrong alternative, which would throw.
template <class T>
T decoded(MsgType type, const Bytes& body) {
  auto m = pb::decode_control_message(static_cast<std::uint16_t>(type), body);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  if (!m || !std::holds_alternative<T>(*m)) return T{};
  return std::get<T>(*m);
}

// Comparing raw bytes is stricter than parsing them back: field order and the choice to write or
// omit a field must match too, and a parser would accept differences in the order.
TEST(ProtoCodec, SentMessagesMatchTheOracleByteForByte) {
  pb::Version v{.version_v1 = 0x00010400, .release = "KRVN Launcher 0.1.25", .os = "Linux"};
  oracle::Version ov;
  ov.set_version_v1(0x00010400);
  ov.set_release("KRVN Launcher 0.1.25");
  ov.set_os("Linux");
  EXPECT_EQ(pb::encode(v), serialized(ov));

  pb::Authenticate a{.username = "tanker", .password = "p\xC3\xA4ss", .opus = true};
  oracle::Authenticate oa;
  oa.set_username("tanker");
  oa.set_password("p\xC3\xA4ss");
  oa.set_opus(true);
  EXPECT_EQ(pb::encode(a), serialized(oa));

  // The values are picked for their encodings: the timestamp needs more than 32 bits, 300 takes
  // two varint bytes (0xAC 0x02), and the floats go out as four fixed bytes each.
  pb::Ping p{.timestamp = 1765850000123ull, .good = 1, .late = 2, .lost = 3, .resync = 4,
             .udp_packets = 5, .tcp_packets = 300, .udp_ping_avg = 1.5f, .udp_ping_var = 0.25f,
             .tcp_ping_avg = 12.75f, .tcp_ping_var = 3.0f};
  oracle::Ping op;
  op.set_timestamp(1765850000123ull);
  op.set_good(1);
  op.set_late(2);
  op.set_lost(3);
  op.set_resync(4);
  op.set_udp_packets(5);
  op.set_tcp_packets(300);
  op.set_udp_ping_avg(1.5f);
  op.set_udp_ping_var(0.25f);
  op.set_tcp_ping_avg(12.75f);
  op.set_tcp_ping_var(3.0f);
  EXPECT_EQ(pb::encode(p), serialized(op));

  // Negative int32 as a ten-byte varint, as protobuf writes it.
  oracle::Reject orj;
  orj.set_type(-1);
  EXPECT_EQ(pb::encode(pb::Reject{.type = -1}), serialized(orj));
  // A field explicitly set to zero is its own case: the encoder must treat it as protobuf treats a
  // set field, not as one left unset.
  EXPECT_EQ(pb::encode(pb::Ping{.timestamp = 0}), serialized([] {
              oracle::Ping o;
              o.set_timestamp(0);
              return o;
            }()));
}

TEST(ProtoCodec, ReadsWhatTheOracleWrites) {
  oracle::UserState us;
  us.set_session(12);
  us.set_actor(3);
  us.set_name("Gunner \xE2\x9C\x93");
  us.set_user_id(4242);
  us.set_channel_id(5);
  us.set_mute(true);
  us.set_self_deaf(true);
  us.set_texture(std::string("\xFF\x00\xFE", 3));  // skipped field with bytes that are not text
  us.set_comment("hi");
  us.set_recording(true);
  auto u = decoded<pb::UserState>(MsgType::UserState, serialized(us));
  EXPECT_EQ(u.session, 12u);
  EXPECT_EQ(u.actor, 3u);
  EXPECT_EQ(u.name, "Gunner \xE2\x9C\x93");
  EXPECT_EQ(u.user_id, 4242u);
  EXPECT_EQ(u.channel_id, 5u);
  EXPECT_EQ(u.mute, true);
  // The deaf field was never set, so it must come back empty rather than false, even though its
  // neighbour self_deaf is true.
  EXPECT_EQ(u.deaf, std::nullopt);
  EXPECT_EQ(u.self_deaf, true);
  EXPECT_EQ(u.recording, true);

  oracle::ChannelState cs;
  cs.set_channel_id(0);
  cs.set_name("Root");
  // Links and description are set but not compared below; their presence must not upset the fields
  // that are.
  cs.add_links(4);
  cs.add_links(5);
  cs.set_description("d");
  cs.set_position(-3);
  auto c = decoded<pb::ChannelState>(MsgType::ChannelState, serialized(cs));
  EXPECT_EQ(c.channel_id, 0u);
  EXPECT_EQ(c.name, "Root");
  EXPECT_EQ(c.position, -3);

  oracle::ServerSync ss;
  ss.set_session(7);
  ss.set_max_bandwidth(50000);
  ss.set_welcome_text("<b>hi</b>");
  // Forty bits set, so a decoder that kept only 32 would lose the top eight.
  ss.set_permissions(0xFFFFFFFFFFull);
  auto s = decoded<pb::ServerSync>(MsgType::ServerSync, serialized(ss));
  EXPECT_EQ(s.session, 7u);
  EXPECT_EQ(s.max_bandwidth, 50000u);
  EXPECT_EQ(s.permissions, 0xFFFFFFFFFFull);

  oracle::Reject rj;
  rj.set_type(-1);
  rj.set_reason("no");
  auto r = decoded<pb::Reject>(MsgType::Reject, serialized(rj));
  EXPECT_EQ(r.type, -1);
  EXPECT_EQ(r.reason, "no");

  oracle::Ping op;
  op.set_timestamp(99);
  op.set_tcp_ping_var(2.5f);
  auto p = decoded<pb::Ping>(MsgType::Ping, serialized(op));
  EXPECT_EQ(p.timestamp, 99u);
  EXPECT_EQ(p.tcp_ping_var, 2.5f);

  oracle::ServerConfig sc;
  sc.set_max_bandwidth(72000);
  sc.set_allow_html(true);
  sc.set_max_users(100);
  auto cfg = decoded<pb::ServerConfig>(MsgType::ServerConfig, serialized(sc));
  EXPECT_EQ(cfg.max_bandwidth, 72000u);
  EXPECT_EQ(cfg.max_users, 100u);

  oracle::UserRemove ur;
  ur.set_session(3);
  ur.set_ban(false);
  auto rm = decoded<pb::UserRemove>(MsgType::UserRemove, serialized(ur));
  EXPECT_EQ(rm.session, 3u);
  // Set to false and not set are different answers: ban holds false, reason holds nothing.
  EXPECT_EQ(rm.ban, false);
  EXPECT_EQ(rm.reason, std::nullopt);
}

// The opposite direction: bytes from the hand-written encoder go through the generated parser. The
// has_ checks show that a false priority_speaker is still sent and an unset channel_id is not.
TEST(ProtoCodec, OwnEncodersAgreeWithTheOracleParser) {
  pb::UserState u{.session = 1, .name = "x", .user_id = 2, .priority_speaker = false};
  oracle::UserState o;
  const Bytes wire = pb::encode(u);
  ASSERT_TRUE(o.ParseFromString(std::string(wire.begin(), wire.end())));
  EXPECT_EQ(o.session(), 1u);
  EXPECT_EQ(o.name(), "x");
  EXPECT_EQ(o.user_id(), 2u);
  EXPECT_TRUE(o.has_priority_speaker());
  EXPECT_FALSE(o.has_channel_id());
}

TEST(ProtoCodec, FailuresNameMessageAndField) {
  struct Case {
    MsgType type;
    Bytes body;
    std::string error;
  };
  // A key is the field number times eight plus the wire type: 0x1A is field 3, type 2, and 0xFB
  // 0x01 is 251, field 31, type 3. In the invalid UTF-8 case 0xC3 wants a continuation byte and
  // 0x28 is none. The Reject varint runs to eleven bytes, one more than 64 bits can need, and is
  // reported as truncated like one that stops short. A key that cannot be read has no field name,
  // hence <key>.
  const Case cases[] = {
      {MsgType::UserState, {0x1A, 0x02, 0xC3, 0x28}, "UserState.name: invalid UTF-8"},
      {MsgType::UserState, {0x1A, 0x05, 'a'}, "UserState.name: truncated field"},
      {MsgType::UserState, {0x08}, "UserState.session: truncated varint"},
      {MsgType::UserState, {0x0A, 0x00}, "UserState.session: wrong wire type"},
      {MsgType::Ping, {0x55, 1, 2}, "Ping.tcp_ping_avg: truncated field"},
      {MsgType::Ping, {0x50, 1}, "Ping.tcp_ping_avg: wrong wire type"},
      {MsgType::Reject, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "Reject.type: truncated varint"},
      {MsgType::ServerSync, {0x80}, "ServerSync.<key>: truncated varint"},
      {MsgType::ServerConfig, {0xFB, 0x01}, "ServerConfig.<unknown>: unsupported wire type 3"},
  };
  for (const auto& c : cases) {
    auto m = pb::decode_control_message(static_cast<std::uint16_t>(c.type), c.body);
    ASSERT_FALSE(m.has_value()) << c.error;
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(ProtoCodec, TypesOutsideTheListAreNotDecoded) {
  // Both bytes have the continuation bit set, so reading them as a message would fail on a
  // truncated key. Success below therefore shows that the body was not parsed.
  const Bytes junk = {0xFF, 0xFF};
  for (std::uint16_t type : {2, 11, 15, 20, 1000}) {
    auto m = pb::decode_control_message(type, junk);
    ASSERT_TRUE(m.has_value()) << type;
    EXPECT_TRUE(std::holds_alternative<pb::Unlisted>(*m)) << type;
  }
  // Type 1 is handed over as raw bytes, unchanged, so the same junk is no error here either.
  auto tunnel = pb::decode_control_message(1, junk);
  ASSERT_TRUE(tunnel && std::holds_alternative<pb::Raw>(*tunnel));
  EXPECT_EQ(std::get<pb::Raw>(*tunnel).body, junk);
}

}  // namespace
}  // namespace krvn::voice
