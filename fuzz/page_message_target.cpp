// A page message as the window's script-message handler takes it: read once with the depth and
// size limits, then the args as they would go into an answer or a log line.
#include <string_view>

#include "driver.hpp"
#include "shell/page_message.hpp"

namespace krvn::fuzz {

void one_input(std::string_view bytes) {
  const auto message = shell::read_page_message(bytes);
  if (!message) return;
  if (!message->refusal.empty() && !message->args.is_null()) {
    fail("a refused message kept its args");
  }
  (void)message->args.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
}

}  // namespace krvn::fuzz
