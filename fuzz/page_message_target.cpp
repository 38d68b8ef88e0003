// A page message as the window's script-message handler takes it: the JSON text is parsed,
// must be an object with an unsigned "id" and a string "cmd", and its "args" become the call.
// The handler does this inline in the GTK callback; the same steps are taken here, on the same
// library calls, so what the page can send is fuzzed without a web view.
#include <string>

#include "driver.hpp"
#include "shell/core.hpp"

namespace krvn::fuzz {

void one_input(std::string_view bytes) {
  using Json = nlohmann::json;
  const std::string text(bytes.data(), bytes.size());
  Json message = Json::parse(text.c_str(), nullptr, false);
  if (!message.is_object()) return;
  auto id = message.find("id");
  auto command = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || command == message.end() ||
      !command->is_string()) {
    return;
  }
  shell::PageMessage call{id->get<std::uint64_t>(), command->get<std::string>(),
                          message.value("args", Json::object()), true, "krvn://app/"};
  // The answer carries the args' shape back in error texts and logs.
  (void)call.args.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace krvn::fuzz
