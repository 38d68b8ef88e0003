// The game bridge's lines: what the game sends (read by the strict record rules) and the lines
// the launcher writes back, compact, with their members in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvn::voice {

inline constexpr std::size_t kMaxBridgeLine = 4096;

struct Incoming {
  std::string t;
  std::optional<std::uint64_t> v;
  std::optional<std::string> secret;
  std::optional<std::uint64_t> dbid;
  std::optional<std::string> nick;
  std::optional<bool> on;
  std::optional<bool> enabled;
  std::optional<std::string> input;
  std::optional<double> out;
  std::optional<double> mic;
};

// One line (without its line feed) as Incoming; the error says why it was refused.
std::expected<Incoming, std::string> parse_incoming(std::string_view line);

// 2 when the hello's `v` is at least 2, else 1.
int bridge_level(const Incoming& hello);

struct BridgeSnapshot {
  bool connected = false;
  std::string channel;
  std::vector<std::uint32_t> members;
};

std::string welcome_line(int level);
std::string error_line();
std::string pong_line();
// `enabled` is written only at level 2.
std::string state_line(const BridgeSnapshot& snapshot, int level, bool enabled);
std::string speaking_line(std::uint32_t dbid, bool on);
std::string devices_line(const std::vector<std::string>& inputs, std::string_view current);

// The bridge file's content: {"v":1,"port":P,"secret":"S","pid":N}, no final line feed.
std::string bridge_file_content(std::uint16_t port, std::string_view secret, std::uint32_t pid);

// Cuts the game's byte stream into lines: a CR before the LF is dropped, a line may hold at
// most kMaxBridgeLine bytes before its LF (its CR included) and must be UTF-8.
class BridgeLineSplitter {
 public:
  // Appends `bytes` and moves every complete line to `out`; false once the stream is invalid.
  bool feed(std::string_view bytes, std::vector<std::string>& out);
  // At the end of the stream: a last line without LF (if any); false when it is invalid.
  bool finish(std::optional<std::string>& last);

 private:
  bool take(std::string line, std::vector<std::string>& out);
  std::string pending_;
  bool failed_ = false;
};

// Game-supplied text for a log line: control characters escaped.
std::string log_safe(std::string_view text);

}  // namespace krvn::voice
