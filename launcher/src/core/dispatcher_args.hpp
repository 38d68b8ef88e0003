// The command table and the rules by which a command's page arguments are taken from the call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace krvn::dispatch {

enum class Runs : std::uint8_t { Sync, Async };

// What a command takes from the call, in the order of its body's parameters.
enum class Item : std::uint8_t {
  State,    // AppState, item name "state"
  Pending,  // PendingUpdate, item name "pending"
  Text,
  OptBool,
  U64,
  OptU64,
  SettingsRecord,
};

struct ItemSpec {
  Item item;
  std::string_view key;
};

struct CommandInfo {
  std::string_view name;
  Runs runs;
  std::span<const ItemSpec> items;
};

// All 38 commands.
std::span<const CommandInfo> command_table();

// The entry for a byte-exact command name, or null. Looks at the length first and allocates
// nothing.
const CommandInfo* find_command(std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}", the failure the page receives as a
// plain JSON string.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// A required page argument: a missing key fails with "command {command} missing required key
// {key}", a value of the wrong type or range with the JSON reader's text.
template <class T>
std::expected<T, std::string> required_arg(const common::Json& args, std::string_view command,
                                           std::string_view key) {
  const common::Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) value = &*it;
  }
  if (value == nullptr) {
    return std::unexpected(invalid_args(
        command, key,
        "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto read = common::from_json<T>(*value);
  if (!read) return std::unexpected(invalid_args(command, key, read.error()));
  return std::move(*read);
}

// An optional page argument: missing or null is absent; any other value must read as T.
template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const common::Json& args,
                                                          std::string_view command,
                                                          std::string_view key) {
  if (!args.is_object()) return std::optional<T>();
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<T>();
  auto read = common::from_json<T>(*it);
  if (!read) return std::unexpected(invalid_args(command, key, read.error()));
  return std::optional<T>(std::move(*read));
}

}  // namespace krvn::dispatch
