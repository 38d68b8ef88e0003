// The page's road into the backend: recognises the 38 command names, takes each command's
// items out of the call, runs synchronous commands at once and the others as tasks on the
// runtime, and answers exactly once.
#pragma once

#include <expected>

#include "common/record.hpp"
#include "shell/app.hpp"

namespace krvn {

// True when the name is a command (the call is then answered here or by its task); false
// leaves the call to the shell, which answers "Command <name> not found".
bool invoke_dispatcher(shell::Invocation call);

}  // namespace krvn

namespace krvn::dispatch {

struct CommandInfo;

// Checks every item of `command` against the call's arguments and the registered state. The
// failure is the plain JSON string the page receives; the first failing item wins.
std::expected<void, common::Json> check_items(const CommandInfo& command, const common::Json& args,
                                              const shell::StateRegistry& registry);

}  // namespace krvn::dispatch
