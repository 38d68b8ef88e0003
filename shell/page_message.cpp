/*
 * Parses a page's call under size and depth limits, separating text that is no call from a call
 * that must be answered with a refusal.
 */
#include "shell/page_message.hpp"

#include <fmt/format.h>

namespace krvn::shell {

std::optional<PageMessageText> read_page_message(std::string_view text) {
  const bool too_large = text.size() > kMaxPageMessageBytes;
  // An oversized message is still scanned for its id and command so that the page gets its
  // answer, but every container in it is dropped unread.
  const int keep_depth = too_large ? 0 : kMaxPageMessageDepth;
  bool too_deep = false;
  // The message object itself has depth 0, so a limit of 127 drops a container at depth 128, and a
  // limit of 0 drops even an args object.
  auto limit = [&](int depth, Json::parse_event_t event, Json&) {
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) {
      return true;
    }
    if (depth <= keep_depth) return true;
    too_deep = true;
    return false;
  };
  // Parsing without exceptions turns malformed text into a discarded value, which fails the object
  // test below.
  Json message = Json::parse(text.begin(), text.end(), limit, false);
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  auto command = message.find("cmd");
  // Negative, fractional and quoted ids are all turned away here.
  if (id == message.end() || !id->is_number_unsigned() || command == message.end() ||
      !command->is_string()) {
    return std::nullopt;
  }
  PageMessageText out;
  out.call_id = id->get<std::uint64_t>();
  out.command = command->get<std::string>();
  if (too_large) {
    out.refusal = fmt::format("invalid args for command {}: the message is larger than {} bytes",
                              out.command, kMaxPageMessageBytes);
  } else if (too_deep) {
    out.refusal = fmt::format("invalid args for command {}: nested deeper than {} levels",
                              out.command, kMaxPageMessageDepth);
  } else if (auto args = message.find("args"); args != message.end()) {
    out.args = std::move(*args);
  }
  return out;
}

}  // namespace krvn::shell
