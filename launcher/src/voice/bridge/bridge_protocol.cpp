/*
 * Translates between the game's byte stream and the values the bridge works with.
 * BridgeLineSplitter collects received bytes into complete UTF-8 lines, which parse_incoming turns
 * into Incoming records. In the other direction, small functions format each reply as one JSON
 * object without a line feed, and text that varies goes through json_text for quoting. The
 * splitter carries state from call to call and stays failed after its first invalid line; the
 * other functions keep none.
 */
#include "voice/bridge/bridge_protocol.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"

// Maps JSON member names to the fields of Incoming. Only `t` is required, so code handling a
// message must check that the optional members it needs are present.
template <>
struct krvn::common::Record<krvn::voice::Incoming> {
  using I = krvn::voice::Incoming;
  static constexpr std::string_view name = "Incoming";
  static constexpr auto fields = std::make_tuple(
      required("t", &I::t), field("v", &I::v), field("secret", &I::secret),
      field("dbid", &I::dbid), field("nick", &I::nick), field("on", &I::on),
      field("enabled", &I::enabled), field("input", &I::input), field("out", &I::out),
      field("mic", &I::mic));
};

namespace krvn::voice {

std::expected<Incoming, std::string> parse_incoming(std::string_view line) {
  return common::parse<Incoming>(line);
}

// A missing v or 1 gives 1, while 2 and anything higher, such as 5, give 2.
int bridge_level(const Incoming& hello) { return hello.v && *hello.v >= 2 ? 2 : 1; }

namespace {

// A JSON string; invalid UTF-8 (device names from the system) is replaced, never thrown on.
std::string json_text(std::string_view s) {
  return common::Json(std::string(s)).dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string welcome_line(int level) { return fmt::format(R"({{"t":"welcome","v":{}}})", level); }

std::string error_line() { return R"({"t":"error","code":"account_mismatch"})"; }

std::string pong_line() { return R"({"t":"pong"})"; }

// Assembled by hand to keep the member order fixed. json_text supplies the quotes around the
// channel, so the format string has none there.
std::string state_line(const BridgeSnapshot& s, int level, bool enabled) {
  std::string members;
  for (std::size_t i = 0; i < s.members.size(); ++i) {
    if (i) members += ',';
    members += std::to_string(s.members[i]);
  }
  std::string out = fmt::format(R"({{"t":"state","connected":{})", boolean(s.connected));
  if (level >= 2) out += fmt::format(R"(,"enabled":{})", boolean(enabled));
  out += fmt::format(R"(,"channel":{},"members":[{}],"self_mute":false,"deaf":false,"mode":"ptt"}})",
                     json_text(s.channel), members);
  return out;
}

std::string speaking_line(std::uint32_t dbid, bool on) {
  return fmt::format(R"({{"t":"speaking","dbid":{},"on":{}}})", dbid, boolean(on));
}

std::string devices_line(const std::vector<std::string>& inputs, std::string_view current) {
  std::string list;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i) list += ',';
    list += json_text(inputs[i]);
  }
  return fmt::format(R"({{"t":"devices","input":[{}],"current":{}}})", list, json_text(current));
}

std::string bridge_file_content(std::uint16_t port, std::string_view secret, std::uint32_t pid) {
  return fmt::format(R"({{"v":1,"port":{},"secret":{},"pid":{}}})", port, json_text(secret), pid);
}

bool BridgeLineSplitter::take(std::string line, std::vector<std::string>& out) {
  // Checked before the CR is removed, so 4096 characters plus a CR make 4097 bytes and are
  // refused.
  if (line.size() > kMaxBridgeLine) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!common::is_valid_utf8(line)) return false;
  out.push_back(std::move(line));
  return true;
}

// Feeding "ab\r\ncd" puts "ab" in `out` and keeps "cd" for the next call. Lines completed before a
// failure stay in `out`.
bool BridgeLineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  if (failed_) return false;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(bytes);
      // Checked without waiting for a line feed, so a stream that has none cannot grow the buffer
      // call after call. The assignment makes the failure permanent and returns false.
      if (pending_.size() > kMaxBridgeLine) return !(failed_ = true);
      return true;
    }
    pending_.append(bytes.substr(0, lf));
    bytes.remove_prefix(lf + 1);
    if (!take(std::exchange(pending_, {}), out)) return !(failed_ = true);
  }
  return true;
}

// Success with `last` empty means the stream ended right after a line feed or had no data.
bool BridgeLineSplitter::finish(std::optional<std::string>& last) {
  last.reset();
  if (failed_) return false;
  if (pending_.empty()) return true;
  std::vector<std::string> one;
  if (!take(std::exchange(pending_, {}), one)) return !(failed_ = true);
  last = std::move(one.front());
  return true;
}

std::string log_safe(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '\\') {
      // Doubling the backslash keeps the result unambiguous: a real line feed becomes \x0a, while
      // those four characters typed as text become \\x0a.
      out += "\\\\";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace krvn::voice
