/*
 * Turns directive text into a Filter and decides whether an event passes it. Parsing splits the
 * text at commas, trims each piece and reads it as a level or a target with a level; one bad piece
 * rejects the whole text, and the environment reader then falls back to the built-in defaults. The
 * decision looks at the directives on each call and keeps no other state.
 */
#include "logging/log_filter.hpp"

#include "common/text.hpp"

namespace krvn::logging {

namespace {

// Result of reading a level word: nullopt = not a level; inner nullopt = off.
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  std::string w = common::ascii_lower(word);
  if (w == "trace") return std::optional<Level>(Level::Trace);
  if (w == "debug") return std::optional<Level>(Level::Debug);
  if (w == "info") return std::optional<Level>(Level::Info);
  if (w == "warn") return std::optional<Level>(Level::Warn);
  if (w == "error") return std::optional<Level>(Level::Error);
  // The outer optional is set and the inner one empty, so callers can tell "off" from an unknown
  // word.
  if (w == "off") return std::optional<Level>(std::nullopt);
  return std::nullopt;
}

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Module paths: letters, digits, '_', ':' and '-' ; anything else (spans, field filters, blanks)
// is not understood and makes the piece malformed.
bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    // A dot is accepted as well.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<Directive> parse_directive(std::string_view piece) {
  // Only the first '=' splits, so "a=b=info" looks up the level "b=info" and fails. Blanks next to
  // the '=' are not trimmed, so "a = info" fails too.
  std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(piece);
    if (!level) return std::nullopt;
    return Directive{"", *level};
  }
  std::string_view target = piece.substr(0, eq);
  auto level = parse_level(piece.substr(eq + 1));
  if (!level || !is_valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

// Scans all directives, so their order matters only between equal targets. With the default
// filter, Info for "libcurl::protocol" matches the empty target, "libcurl" and the full name; the
// last is longest and asks for Warn, and 2 >= 3 is false.
bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!common::starts_with(target, d.target)) continue;
    // With >= a later directive replaces an equally long one: "info,debug" ends up at debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->least) return false;
  return static_cast<int>(level) >= static_cast<int>(*best->least);
}

std::optional<Filter> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The bound is inclusive because a trailing comma leaves start equal to the size: "info," gives
  // "info", then an empty piece at 5, and start = 6 ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = trim_ascii(text.substr(start, end - start));
    if (!piece.empty()) {
      std::optional<Directive> directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      directives.push_back(std::move(*directive));
    }
    start = end + 1;
  }
  return Filter(std::move(directives));
}

Filter default_filter() {
  return Filter({
      {"", Level::Info},
      {std::string(kOwnTarget), Level::Debug},
      {std::string(kHttpTarget), Level::Warn},
      {std::string(kHttpProtocolTarget), Level::Warn},
  });
}

Filter filter_from_env_value(const std::optional<std::string>& raw) {
  // Only an absent or unreadable value gets the default; a set but blank one parses to no
  // directives and silences everything.
  if (!raw || !common::is_valid_utf8(*raw)) return default_filter();
  if (std::optional<Filter> parsed = parse_filter(*raw)) return std::move(*parsed);
  return default_filter();
}

}  // namespace krvn::logging
