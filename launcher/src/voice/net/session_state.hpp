// What the voice server reported about the running session, shared by the hub and the session
// task under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "voice/net/packet.hpp"

namespace krvn::voice {

struct RemoteUser {
  std::string name;
  std::optional<std::uint32_t> account_id;
  std::uint32_t session = 0;
  std::uint32_t channel = 0;
  bool mute = false, deaf = false, suppress = false, self_mute = false, self_deaf = false;
};

struct SessionData {
  std::optional<std::uint32_t> own_session;
  std::optional<std::uint32_t> max_bandwidth;  // 0 counts as absent
  std::map<std::uint32_t, std::string> channels;
  std::map<std::uint32_t, RemoteUser> users;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> heard;
};

struct SessionState {
  std::mutex mutex;
  SessionData data;
};

// How the session reaches the hub; the hub implements it, tests supply their own.
class NetEvents {
 public:
  virtual ~NetEvents() = default;
  virtual void state_changed() = 0;
  virtual void connected(class OutgoingSender sender) = 0;
  virtual void voice_frame(VoicePacket packet) = 0;
  virtual void speaking(std::uint32_t session, bool on) = 0;
  virtual void disconnected() = 0;
};

}  // namespace krvn::voice
