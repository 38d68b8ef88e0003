// A compiled PCRE2 pattern over UTF-8 text with Unicode classes (\d, \s, \w and \b follow
// Unicode), for the game log and the report redaction.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvn::game {

class Regex {
 public:
  // Nothing when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern);
  // For the fixed patterns: a pattern that does not compile is a programming error.
  static Regex fixed(std::string_view pattern);

  // Groups of the leftmost match in `subject` (0 is the whole match; an unset group is
  // nothing); nothing without a match. The subject must be valid UTF-8.
  std::optional<std::vector<std::optional<std::string_view>>> search(
      std::string_view subject) const;
  bool matches(std::string_view subject) const { return search(subject).has_value(); }
  // End of a match that begins exactly at `offset` of `subject`; nothing when none does.
  std::optional<std::size_t> match_end_at(std::string_view subject, std::size_t offset) const;
  // Every non-overlapping match replaced, left to right; "${1}" in `replacement` names a group.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // The same, but nothing when the engine gives up (a match or depth limit, no memory): the
  // caller decides what a text that could not be searched becomes.
  std::optional<std::string> try_replace_all(std::string_view subject,
                                             std::string_view replacement) const;

  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  enum class Found { Match, None, Failed };
  // The leftmost match at or after `offset`, into `span`. `anchored`: only one that begins at
  // `offset`. The subject must be valid UTF-8 and is not checked again (a check per call reads
  // the rest of the subject each time).
  Found find(std::string_view subject, std::size_t offset, Span& span, bool anchored = false) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

// `text` with every character that means something in a pattern preceded by a backslash.
std::string regex_escape(std::string_view text);

}  // namespace krvn::game
