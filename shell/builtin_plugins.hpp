// The shell's own plugins, present in every application: "window", "event" and "app".
#pragma once

#include <memory>
#include <vector>

#include "shell/app.hpp"

namespace krvn::shell {

std::vector<std::unique_ptr<Plugin>> builtin_plugins();

}  // namespace krvn::shell
