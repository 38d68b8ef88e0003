// Level filter by target prefix, read from KRVN_LOG directives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvn::logging {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Directive {
  std::string target;          // prefix of the event's target; empty matches every target
  std::optional<Level> least;  // least severe level that passes; nullopt: off
};

class Filter {
 public:
  Filter() = default;  // no directives: nothing passes
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // The directive with the longest matching target prefix decides (the later one among equals);
  // without a matching directive nothing passes.
  bool allows(Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Comma-separated directives: a level alone, or "target=level"; levels are trace, debug, info,
// warn, error and off (any letter case). Empty pieces are ignored, so "" gives a filter that lets
// nothing through. nullopt when any piece is malformed.
std::optional<Filter> parse_filter(std::string_view text);

// info for everything, debug for the launcher's own modules, warn for the HTTP layers.
Filter default_filter();

// The filter for a raw KRVN_LOG value: unset, not UTF-8 or malformed gives the default.
Filter filter_from_env_value(const std::optional<std::string>& raw);

inline constexpr std::string_view kOwnTarget = "krvn_launcher_lib";
inline constexpr std::string_view kHttpTarget = "libcurl";
inline constexpr std::string_view kHttpProtocolTarget = "libcurl::protocol";

}  // namespace krvn::logging
