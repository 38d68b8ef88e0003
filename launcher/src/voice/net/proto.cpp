/*
 * Converts between the message structs and protocol buffer bytes. Writer appends a key and a value
 * for each field that is set; Reader walks a body field by field, with next reading a key and then
 * exactly one get or skip consuming the value. read_message drives that loop, and a small lambda
 * for each message maps field numbers to members. The first error ends the decoding and no partial
 * message is returned. Field numbers stand both in the encoders and in decode_control_message and
 * have to agree.
 */
#include "voice/net/proto.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "common/text.hpp"

namespace krvn::voice::pb {
namespace {

// The low three bits of a key, telling how the value is laid out. The values not listed here (3,
// 4, 6 and 7) are refused by skip and match none of the getters.
enum Wire : std::uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

using Status = std::expected<void, std::string>;

// ---- writing ----

class Writer {
 public:
  // Seven bits per byte, lowest group first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02. This is the opposite byte order to the voice varint in packet.cpp, and the two must
  // not be mixed up.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  // Field 5 as a varint gives the single byte 0x28. From field 16 on the key takes two bytes:
  // field 18 as a varint is 144, written 0x90 0x01.
  void key(std::uint32_t field, Wire wire) { varint((std::uint64_t{field} << 3) | wire); }

  // Presence decides, not the value: a field set to 0 is written, so the receiver can tell it from
  // one that was left out. The overloads for the other optional types keep the same rule.
  void put(std::uint32_t f, const Opt<std::uint32_t>& v) {
    if (v) key(f, kVarint), varint(*v);
  }
  void put(std::uint32_t f, const Opt<std::uint64_t>& v) {
    if (v) key(f, kVarint), varint(*v);
  }
  // int32 is a plain varint: a negative value is sign-extended to ten bytes.
  void put(std::uint32_t f, const Opt<std::int32_t>& v) {
    if (v) key(f, kVarint), varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)));
  }
  void put(std::uint32_t f, const Opt<bool>& v) {
    if (v) key(f, kVarint), varint(*v ? 1 : 0);
  }
  void put(std::uint32_t f, const Opt<float>& v) {
    if (!v) return;
    key(f, kFixed32);
    // The bit pattern goes out lowest byte first whatever the host's byte order: 1.0f is
    // 0x3F800000 and is written 00 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(*v);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  // Has no notion of absence: an empty text still writes its key and a length of 0. The optional
  // overload below decides whether to come here at all.
  void put(std::uint32_t f, std::string_view s) {
    key(f, kLen);
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void put(std::uint32_t f, const Opt<std::string>& v) {
    if (v) put(f, std::string_view(*v));
  }
  // Moves the buffer out, so this is the writer's last call.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// ---- reading ----

class Reader {
 public:
  // Keeps views of both arguments, so the body and the message name have to outlive the reader.
  // The name is used for error texts.
  Reader(ByteView in, std::string_view message) : in_(in), message_(message) {}

  // The next field's key; false at the end of the body.
  std::expected<bool, std::string> next() {
    // A body may end only here, between two fields; running out anywhere else is a truncation
    // error.
    if (pos_ == in_.size()) return false;
    auto k = varint();
    if (!k) return fail("<key>", "truncated varint");
    // Field numbers run from 1 to 2^29 - 1. Checking the 64-bit value first keeps the narrowing
    // below from turning a huge number into a valid one.
    const std::uint64_t field = *k >> 3;
    wire_ = static_cast<std::uint8_t>(*k & 7);
    if (field == 0 || field > 0x1FFFFFFF) return fail("<key>", "invalid field number");
    number_ = static_cast<std::uint32_t>(field);
    return true;
  }
  std::uint32_t number() const { return number_; }

  // The getters need a preceding next and consume the value it announced. They overwrite out, so
  // when a field occurs twice the last one wins.
  Status get(std::string_view name, Opt<std::uint64_t>& out) {
    auto v = scalar(name);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  Status get(std::string_view name, Opt<std::uint32_t>& out) {
    auto v = scalar(name);
    if (!v) return std::unexpected(v.error());
    out = static_cast<std::uint32_t>(*v);  // upper bits dropped, as protobuf does
    return {};
  }
  Status get(std::string_view name, Opt<std::int32_t>& out) {
    auto v = scalar(name);
    if (!v) return std::unexpected(v.error());
    // Going through 32 unsigned bits undoes the sign extension done when writing: -1 arrives as
    // ten bytes holding 64 one bits, and the low 32 of them are -1 again.
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    return {};
  }
  Status get(std::string_view name, Opt<bool>& out) {
    auto v = scalar(name);
    if (!v) return std::unexpected(v.error());
    // Any non-zero varint counts as true, not just 1.
    out = *v != 0;
    return {};
  }
  Status get(std::string_view name, Opt<float>& out) {
    // Floats are fixed-width, so this getter checks the wire type and the remaining bytes itself
    // instead of going through scalar.
    if (wire_ != kFixed32) return fail(name, "wrong wire type");
    if (in_.size() - pos_ < 4) return fail(name, "truncated field");
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{in_[pos_++]} << (8 * i);
    out = std::bit_cast<float>(bits);
    return {};
  }
  Status get(std::string_view name, Opt<std::string>& out) {
    auto bytes = length_delimited(name);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Checked on the copy before it is handed over, so a bad text leaves out as it was.
    if (!common::is_valid_utf8(text)) return fail(name, "invalid UTF-8");
    out = std::move(text);
    return {};
  }
  // Skips the current field by its wire type.
  Status skip(std::string_view name) {
    // The value has to be consumed even though it is dropped, or next would take its bytes for a
    // key. Without a known wire type the size is unknown too, so the default case can only fail.
    switch (wire_) {
      case kVarint:
        if (!varint()) return fail(name, "truncated varint");
        return {};
      case kFixed64:
      case kFixed32: {
        const std::size_t n = wire_ == kFixed64 ? 8 : 4;
        if (in_.size() - pos_ < n) return fail(name, "truncated field");
        pos_ += n;
        return {};
      }
      case kLen: {
        auto bytes = length_delimited(name);
        if (!bytes) return std::unexpected(bytes.error());
        return {};
      }
      default:
        return fail(name, "unsupported wire type " + std::to_string(wire_));
    }
  }

 private:
  // Reads at most ten bytes. Nine of them carry 63 bits, which leaves one bit for the tenth. On
  // failure pos_ may have moved; that does no harm, as the callers turn it into an error that ends
  // the message.
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= in_.size()) return std::nullopt;
      const std::uint8_t b = in_[pos_++];
      if (shift == 63 && b > 1) return std::nullopt;  // more than 64 bits
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::expected<std::uint64_t, std::string> scalar(std::string_view name) {
    // Tested before reading, because bytes of another wire type would parse as a wrong number.
    if (wire_ != kVarint) return std::unexpected(where(name) + "wrong wire type");
    auto v = varint();
    if (!v) return std::unexpected(where(name) + "truncated varint");
    return *v;
  }
  std::expected<ByteView, std::string> length_delimited(std::string_view name) {
    if (wire_ != kLen) return std::unexpected(where(name) + "wrong wire type");
    auto len = varint();
    if (!len) return std::unexpected(where(name) + "truncated varint");
    // Compares with what is left instead of adding to pos_, where a huge length could wrap around
    // and pass. It also guarantees that the narrowing to size_t below loses nothing.
    if (*len > in_.size() - pos_) return std::unexpected(where(name) + "truncated field");
    // A view into the body, not a copy: get copies it into a string and skip drops it.
    ByteView bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return bytes;
  }
  std::string where(std::string_view field) const {
    return std::string(message_) + "." + std::string(field) + ": ";
  }
  std::unexpected<std::string> fail(std::string_view field, const std::string& what) const {
    return std::unexpected(where(field) + what);
  }

  ByteView in_;
  std::string_view message_;
  std::size_t pos_ = 0;
  std::uint32_t number_ = 0;
  std::uint8_t wire_ = 0;
};

// Runs `field(reader)` for every field; it returns the status of reading or skipping it.
template <class M, class F>
std::expected<Message, std::string> read_message(ByteView body, std::string_view name, F field) {
  // Every field starts absent, so an empty body decodes to a message with nothing set and not to
  // an error. Whether a needed field is there is for the receiver of the message to check.
  M m{};
  Reader r(body, name);
  for (;;) {
    auto more = r.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Message{std::move(m)};
    if (auto s = field(r, m); !s) return std::unexpected(s.error());
  }
}

// Fields this client does not know are passed over, so a newer server can add some. They must
// still be well formed: a truncated one fails the message under the name "<unknown>".
Status unknown(Reader& r) { return r.skip("<unknown>"); }

}  // namespace

Bytes encode(const Version& m) {
  Writer w;
  w.put(1, m.version_v1);
  w.put(2, m.release);
  w.put(3, m.os);
  w.put(4, m.os_version);
  w.put(5, m.version_v2);
  return w.take();
}

Bytes encode(const Authenticate& m) {
  Writer w;
  w.put(1, m.username);
  w.put(2, m.password);
  // A repeated field: each token gets its own key and length, in order, and an empty list writes
  // nothing. An empty token is still written.
  for (const auto& t : m.tokens) w.put(3, std::string_view(t));
  w.put(5, m.opus);
  return w.take();
}

Bytes encode(const Ping& m) {
  Writer w;
  w.put(1, m.timestamp);
  w.put(2, m.good);
  w.put(3, m.late);
  w.put(4, m.lost);
  w.put(5, m.resync);
  w.put(6, m.udp_packets);
  w.put(7, m.tcp_packets);
  w.put(8, m.udp_ping_avg);
  w.put(9, m.udp_ping_var);
  w.put(10, m.tcp_ping_avg);
  w.put(11, m.tcp_ping_var);
  return w.take();
}

Bytes encode(const Reject& m) {
  Writer w;
  w.put(1, m.type);
  w.put(2, m.reason);
  return w.take();
}

Bytes encode(const ServerSync& m) {
  Writer w;
  w.put(1, m.session);
  w.put(2, m.max_bandwidth);
  w.put(3, m.welcome_text);
  w.put(4, m.permissions);
  return w.take();
}

Bytes encode(const UserState& m) {
  Writer w;
  w.put(1, m.session);
  w.put(2, m.actor);
  w.put(3, m.name);
  w.put(4, m.user_id);
  w.put(5, m.channel_id);
  w.put(6, m.mute);
  w.put(7, m.deaf);
  w.put(8, m.suppress);
  w.put(9, m.self_mute);
  w.put(10, m.self_deaf);
  // The numbers jump from 10 to 18 because the fields in between have no member here; the decoder
  // skips them.
  w.put(18, m.priority_speaker);
  w.put(19, m.recording);
  return w.take();
}

Bytes encode(const UserRemove& m) {
  Writer w;
  w.put(1, m.session);
  w.put(2, m.actor);
  w.put(3, m.reason);
  w.put(4, m.ban);
  return w.take();
}

Bytes encode(const ChannelState& m) {
  Writer w;
  w.put(1, m.channel_id);
  w.put(2, m.parent);
  w.put(3, m.name);
  w.put(8, m.temporary);
  w.put(9, m.position);
  return w.take();
}

Bytes encode(const ServerConfig& m) {
  Writer w;
  w.put(1, m.max_bandwidth);
  w.put(2, m.welcome_text);
  w.put(3, m.allow_html);
  w.put(4, m.message_length);
  w.put(5, m.image_message_length);
  w.put(6, m.max_users);
  w.put(7, m.recording_allowed);
  return w.take();
}

// A type without a case, Authenticate included, ends in Unlisted. The body is only borrowed: each
// result owns its data and may outlive it.
std::expected<Message, std::string> decode_control_message(std::uint16_t type, ByteView body) {
  switch (static_cast<MsgType>(type)) {
    case MsgType::UDPTunnel:
      // A tunnelled voice packet is not a protocol buffer, so it is copied as it is.
      // decode_voice_packet reads this format.
      return Message{Raw{Bytes(body.begin(), body.end())}};
    case MsgType::Version:
      return read_message<Version>(body, "Version", [](Reader& r, Version& m) -> Status {
        switch (r.number()) {
          case 1: return r.get("version_v1", m.version_v1);
          case 2: return r.get("release", m.release);
          case 3: return r.get("os", m.os);
          case 4: return r.get("os_version", m.os_version);
          case 5: return r.get("version_v2", m.version_v2);
          default: return unknown(r);
        }
      });
    case MsgType::Ping:
      return read_message<Ping>(body, "Ping", [](Reader& r, Ping& m) -> Status {
        switch (r.number()) {
          case 1: return r.get("timestamp", m.timestamp);
          case 2: return r.get("good", m.good);
          case 3: return r.get("late", m.late);
          case 4: return r.get("lost", m.lost);
          case 5: return r.get("resync", m.resync);
          case 6: return r.get("udp_packets", m.udp_packets);
          case 7: return r.get("tcp_packets", m.tcp_packets);
          case 8: return r.get("udp_ping_avg", m.udp_ping_avg);
          case 9: return r.get("udp_ping_var", m.udp_ping_var);
          case 10: return r.get("tcp_ping_avg", m.tcp_ping_avg);
          case 11: return r.get("tcp_ping_var", m.tcp_ping_var);
          default: return unknown(r);
        }
      });
    case MsgType::Reject:
      return read_message<Reject>(body, "Reject", [](Reader& r, Reject& m) -> Status {
        switch (r.number()) {
          case 1: return r.get("type", m.type);
          case 2: return r.get("reason", m.reason);
          default: return unknown(r);
        }
      });
    case MsgType::ServerSync:
      // The name passed here and the one given to get together form the error prefix, as in
      // "ServerSync.session: wrong wire type".
      return read_message<ServerSync>(body, "ServerSync", [](Reader& r, ServerSync& m) -> Status {
        switch (r.number()) {
          case 1: return r.get("session", m.session);
          case 2: return r.get("max_bandwidth", m.max_bandwidth);
          case 3: return r.get("welcome_text", m.welcome_text);
          case 4: return r.get("permissions", m.permissions);
          default: return unknown(r);
        }
      });
    case MsgType::ChannelRemove:
      return read_message<ChannelRemove>(body, "ChannelRemove",
                                         [](Reader& r, ChannelRemove& m) -> Status {
                                           if (r.number() == 1)
                                             return r.get("channel_id", m.channel_id);
                                           return unknown(r);
                                         });
    case MsgType::ChannelState:
      return read_message<ChannelState>(
          body, "ChannelState", [](Reader& r, ChannelState& m) -> Status {
            switch (r.number()) {
              case 1: return r.get("channel_id", m.channel_id);
              case 2: return r.get("parent", m.parent);
              case 3: return r.get("name", m.name);
              case 8: return r.get("temporary", m.temporary);
              case 9: return r.get("position", m.position);
              default: return unknown(r);  // 4 to 7 (links, description) included
            }
          });
    case MsgType::UserRemove:
      return read_message<UserRemove>(body, "UserRemove", [](Reader& r, UserRemove& m) -> Status {
        switch (r.number()) {
          case 1: return r.get("session", m.session);
          case 2: return r.get("actor", m.actor);
          case 3: return r.get("reason", m.reason);
          case 4: return r.get("ban", m.ban);
          default: return unknown(r);
        }
      });
    case MsgType::UserState:
      return read_message<UserState>(body, "UserState", [](Reader& r, UserState& m) -> Status {
        switch (r.number()) {
          case 1: return r.get("session", m.session);
          case 2: return r.get("actor", m.actor);
          case 3: return r.get("name", m.name);
          case 4: return r.get("user_id", m.user_id);
          case 5: return r.get("channel_id", m.channel_id);
          case 6: return r.get("mute", m.mute);
          case 7: return r.get("deaf", m.deaf);
          case 8: return r.get("suppress", m.suppress);
          case 9: return r.get("self_mute", m.self_mute);
          case 10: return r.get("self_deaf", m.self_deaf);
          case 18: return r.get("priority_speaker", m.priority_speaker);
          case 19: return r.get("recording", m.recording);
          default: return unknown(r);  // 11 to 17 (texture, comment, hashes) included
        }
      });
    case MsgType::PermissionDenied:
      return read_message<PermissionDenied>(
          body, "PermissionDenied", [](Reader& r, PermissionDenied& m) -> Status {
            switch (r.number()) {
              case 1: return r.get("permission", m.permission);
              case 2: return r.get("channel_id", m.channel_id);
              case 3: return r.get("session", m.session);
              case 4: return r.get("reason", m.reason);
              case 5: return r.get("type", m.type);
              case 6: return r.get("name", m.name);
              default: return unknown(r);
            }
          });
    case MsgType::CodecVersion:
      return read_message<CodecVersion>(
          body, "CodecVersion", [](Reader& r, CodecVersion& m) -> Status {
            switch (r.number()) {
              // alpha and beta are signed, so the int32 overload of get is picked here; the
              // member's type selects the overload and with it the accepted wire type.
              case 1: return r.get("alpha", m.alpha);
              case 2: return r.get("beta", m.beta);
              case 3: return r.get("prefer_alpha", m.prefer_alpha);
              case 4: return r.get("opus", m.opus);
              default: return unknown(r);
            }
          });
    case MsgType::ServerConfig:
      return read_message<ServerConfig>(
          body, "ServerConfig", [](Reader& r, ServerConfig& m) -> Status {
            switch (r.number()) {
              case 1: return r.get("max_bandwidth", m.max_bandwidth);
              case 2: return r.get("welcome_text", m.welcome_text);
              case 3: return r.get("allow_html", m.allow_html);
              case 4: return r.get("message_length", m.message_length);
              case 5: return r.get("image_message_length", m.image_message_length);
              case 6: return r.get("max_users", m.max_users);
              case 7: return r.get("recording_allowed", m.recording_allowed);
              default: return unknown(r);
            }
          });
    default:
      // The body is not looked at, so even a malformed one gives no error here.
      return Message{Unlisted{}};
  }
}

}  // namespace krvn::voice::pb
