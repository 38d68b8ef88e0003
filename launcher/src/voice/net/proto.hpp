// The control messages of the voice protocol as protocol buffers: the fields this client writes
// and reads. Written by hand because the failure rules differ from libprotobuf's: a wrong wire
// type or invalid UTF-8 in a text fails the message, naming the message and the field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "voice/net/packet.hpp"

namespace krvn::voice::pb {

template <class T>
using Opt = std::optional<T>;

struct Version {
  Opt<std::uint32_t> version_v1{};
  Opt<std::string> release{}, os{}, os_version{};
  Opt<std::uint64_t> version_v2{};
};
struct Authenticate {
  Opt<std::string> username{}, password{};
  std::vector<std::string> tokens{};
  Opt<bool> opus{};
};
struct Ping {
  Opt<std::uint64_t> timestamp{};
  Opt<std::uint32_t> good{}, late{}, lost{}, resync{}, udp_packets{}, tcp_packets{};
  Opt<float> udp_ping_avg{}, udp_ping_var{}, tcp_ping_avg{}, tcp_ping_var{};
};
struct Reject {
  Opt<std::int32_t> type{};
  Opt<std::string> reason{};
};
struct ServerSync {
  Opt<std::uint32_t> session{}, max_bandwidth{};
  Opt<std::string> welcome_text{};
  Opt<std::uint64_t> permissions{};
};
struct ChannelRemove {
  Opt<std::uint32_t> channel_id{};
};
struct ChannelState {
  Opt<std::uint32_t> channel_id{}, parent{};
  Opt<std::string> name{};
  Opt<bool> temporary{};
  Opt<std::int32_t> position{};
};
struct UserRemove {
  Opt<std::uint32_t> session{}, actor{};
  Opt<std::string> reason{};
  Opt<bool> ban{};
};
struct UserState {
  Opt<std::uint32_t> session{}, actor{};
  Opt<std::string> name{};
  Opt<std::uint32_t> user_id{}, channel_id{};
  Opt<bool> mute{}, deaf{}, suppress{}, self_mute{}, self_deaf{}, priority_speaker{}, recording{};
};
struct PermissionDenied {
  Opt<std::uint32_t> permission{}, channel_id{}, session{};
  Opt<std::string> reason{};
  Opt<std::uint32_t> type{};
  Opt<std::string> name{};
};
struct CodecVersion {
  Opt<std::int32_t> alpha{}, beta{};
  Opt<bool> prefer_alpha{}, opus{};
};
struct ServerConfig {
  Opt<std::uint32_t> max_bandwidth{};
  Opt<std::string> welcome_text{};
  Opt<bool> allow_html{};
  Opt<std::uint32_t> message_length{}, image_message_length{}, max_users{};
  Opt<bool> recording_allowed{};
};

// Fields are written in field-number order; absent ones are left out.
Bytes encode(const Version& m);
Bytes encode(const Authenticate& m);
Bytes encode(const Ping& m);
// The rest are only received; their encoders serve tests and fuzzing.
Bytes encode(const Reject& m);
Bytes encode(const ServerSync& m);
Bytes encode(const UserState& m);
Bytes encode(const UserRemove& m);
Bytes encode(const ChannelState& m);
Bytes encode(const ServerConfig& m);

struct Raw {  // a UDPTunnel body, undecoded
  Bytes body;
};
struct Unlisted {};  // a type this client drops without decoding

using Message = std::variant<Unlisted, Raw, Version, Ping, Reject, ServerSync, ChannelRemove,
                             ChannelState, UserRemove, UserState, PermissionDenied, CodecVersion,
                             ServerConfig>;

// The decoded message of a received frame; errors read "UserState.name: invalid UTF-8".
std::expected<Message, std::string> decode_control_message(std::uint16_t type, ByteView body);

}  // namespace krvn::voice::pb
