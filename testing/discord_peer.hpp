// A fake Discord client for tests: listens on a Unix socket, records every frame it receives
// and answers each through a script.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace krvn::testing {

struct PeerFrame {
  std::uint32_t opcode = 0;
  nlohmann::json payload;
};

// Raw little-endian frame bytes, for scripts that answer with a chosen opcode or length.
std::string raw_frame(std::uint32_t opcode, const std::string& payload);
std::string raw_frame(std::uint32_t opcode, const nlohmann::json& payload);

class FakeDiscord {
 public:
  // Returns the bytes to send back for one received frame (possibly none); returning "close"
  // as the only element closes the connection, an element "pause <ms>" waits before the next.
  using Script = std::function<std::vector<std::string>(const PeerFrame&)>;

  FakeDiscord(std::filesystem::path socket_path, Script script);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  std::vector<PeerFrame> frames() const;
  int connections() const { return connections_.load(); }
  // Connections the launcher's side has closed or that the script ended.
  int ended() const { return ended_.load(); }

  // Answers a handshake with READY and a command with its nonce, as Discord does.
  static std::vector<std::string> friendly(const PeerFrame& frame);

 private:
  void run();
  void serve(int fd);

  std::filesystem::path path_;
  Script script_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  mutable std::mutex mutex_;
  std::vector<PeerFrame> frames_;
  std::thread thread_;
};

}  // namespace krvn::testing
