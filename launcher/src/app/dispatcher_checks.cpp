/*
 * Checks a command's declared items in order, before its body runs, and stops at the first
 * failure. State items are looked up in the registry; argument items are decoded to their C++ type
 * and the value is dropped, since only success matters here. The body decodes the argument again,
 * so the type tested for an item must be the type the body asks for.
 */
#include "app/dispatcher.hpp"

#include <cstdint>
#include <string>

#include "commands/pending_update.hpp"
#include "core/dispatcher_args.hpp"
#include "core/settings.hpp"
#include "session/state.hpp"
#include "shell/state.hpp"

namespace krvn::dispatch {
namespace {

std::string not_managed(std::string_view item, std::string_view command) {
  std::string out = "state not managed for field `";
  out.append(item)
      .append("` on command `")
      .append(command)
      .append("`. You must call `.manage()` before using this command");
  return out;
}

template <class T>
std::expected<void, common::Json> check_value(const common::Json& args, std::string_view command,
                                              std::string_view key, bool optional) {
  if (optional) {
    auto read = optional_arg<T>(args, command, key);
    if (!read) return std::unexpected(common::Json(read.error()));
  } else {
    auto read = required_arg<T>(args, command, key);
    if (!read) return std::unexpected(common::Json(read.error()));
  }
  return {};
}

}  // namespace

std::expected<void, common::Json> check_items(const CommandInfo& command, const common::Json& args,
                                              const shell::StateRegistry& registry) {
  for (const ItemSpec& wanted : command.items) {
    // Starts out as success, so a state item that is registered passes without touching it.
    std::expected<void, common::Json> ok;
    switch (wanted.item) {
      case Item::State:
        if (!registry.contains<AppState>()) {
          ok = std::unexpected(common::Json(not_managed(wanted.key, command.name)));
        }
        break;
      case Item::Pending:
        if (!registry.contains<PendingUpdate>()) {
          ok = std::unexpected(common::Json(not_managed(wanted.key, command.name)));
        }
        break;
      case Item::Text:
        ok = check_value<std::string>(args, command.name, wanted.key, false);
        break;
      case Item::OptBool:
        ok = check_value<bool>(args, command.name, wanted.key, true);
        break;
      case Item::U64:
        ok = check_value<std::uint64_t>(args, command.name, wanted.key, false);
        break;
      case Item::OptU64:
        ok = check_value<std::uint64_t>(args, command.name, wanted.key, true);
        break;
      case Item::SettingsRecord:
        ok = check_value<Settings>(args, command.name, wanted.key, false);
        break;
    }
    // Later items stay unread: with a missing state listed ahead of a malformed argument, the page
    // hears about the state alone.
    if (!ok) return ok;
  }
  return {};
}

}  // namespace krvn::dispatch
