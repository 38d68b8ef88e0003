/*
 * Reads the command line into BootstrapOptions in one left-to-right pass and renders those options
 * for the log. Nothing here reports an error: a pid that does not parse becomes an empty option.
 */
#include "args.hpp"

#include <fmt/format.h>

namespace krvn::bootstrap {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value is refused long before it could wrap:
    // 4294967296 fails on its tenth digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

BootstrapOptions parse_args(std::span<const std::string> args) {
  BootstrapOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--wait-pid") {
      // The next argument is taken whatever it looks like: "--wait-pid --no-update" leaves the pid
      // empty and the update on.
      options.wait_pid = i + 1 < args.size() ? parse_pid(args[++i]) : std::nullopt;
    } else if (arg == "--no-update") {
      options.skip_update = true;
    } else if (arg == "--") {
      options.launcher_args.insert(options.launcher_args.end(), args.begin() + i + 1, args.end());
      break;
    } else {
      options.launcher_args.push_back(arg);
    }
  }
  return options;
}

std::string start_line(const BootstrapOptions& options) {
  const std::string pid =
      options.wait_pid ? fmt::format("Some({})", *options.wait_pid) : std::string("None");
  return fmt::format("bootstrap start (wait_pid={}, skip_update={})", pid, options.skip_update);
}

}  // namespace krvn::bootstrap
