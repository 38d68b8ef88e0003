// A stand-in for the game on the voice bridge: a TCP client on 127.0.0.1 that sends and reads
// lines, with a time limit on every read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace krvn::testing {

class GamePeer {
 public:
  // Throws std::runtime_error when the connection fails.
  explicit GamePeer(std::uint16_t port);
  ~GamePeer();
  GamePeer(const GamePeer&) = delete;
  GamePeer& operator=(const GamePeer&) = delete;

  // Sends `bytes` as they are (add the line feed yourself); false when the send failed.
  bool send_raw(const std::string& bytes);
  bool send_line(const std::string& line) { return send_raw(line + "\n"); }
  // The next line without its line feed; nothing at the time limit or once the stream ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True once the launcher closed the connection within `limit` (lines still arriving are
  // skipped).
  bool closed_within(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace krvn::testing
