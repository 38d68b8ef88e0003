// Program entry of krvn-launcher.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace krvn {

// True when any argument, the program's path included, is exactly "--version" or "-V".
bool is_version_request(std::span<const std::string_view> args);

// The process entry: prints the version line and returns 0, or runs the application.
int launcher_main(int argc, char** argv);

}  // namespace krvn
