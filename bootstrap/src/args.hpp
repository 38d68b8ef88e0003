// The bootstrap's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krvn::bootstrap {

struct BootstrapOptions {
  std::vector<std::string> launcher_args;  // passed on to the launcher unchanged, in order
  std::optional<std::uint32_t> wait_pid;
  bool skip_update = false;
};

// Reads the arguments after the program's own name. Options are whole, case-sensitive
// arguments: "--wait-pid" consumes the next argument as its value (the last one wins, an
// unreadable value clears it), "--no-update", and "--" before arguments passed on unchanged.
// Everything else is passed on. Arguments are bytes here and are passed on as they came.
BootstrapOptions parse_args(std::span<const std::string> args);

// An optional "+" and one or more ASCII digits, at most 4294967295; nothing else.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// "bootstrap start (wait_pid=Some(4120), skip_update=false)"
std::string start_line(const BootstrapOptions& options);

}  // namespace krvn::bootstrap
