// Reading a page's call as the bridge script posts it: {"id": N, "cmd": "...", "args": ...}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace krvn::shell {

// A page can post anything; a message past these limits is refused, never read whole.
inline constexpr std::size_t kMaxPageMessageBytes = 1024 * 1024;
// Levels of arrays and objects inside the message object, as the record reader allows.
inline constexpr int kMaxPageMessageDepth = 127;

struct PageMessageText {
  std::uint64_t call_id = 0;
  std::string command;
  Json args;            // null when absent
  std::string refusal;  // not empty: the call is answered with this error, its args unread
};

// The call in `text`; nullopt when it is not one (no numeric id or text command), which has no
// one to answer. Parsing keeps no container deeper than the limit, and copies nothing.
std::optional<PageMessageText> read_page_message(std::string_view text);

}  // namespace krvn::shell
