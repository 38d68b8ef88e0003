// Taking personal data out of a text before it leaves the machine in an error report: the
// secrets the launcher holds or held, the player's login, and what the patterns recognise
// (key and value pairs, authorization headers, cookies, URL credentials, e-mail addresses,
// home folders, web tokens, long hex runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "game/regex.hpp"

namespace krvn::game {

// What a later launcher needs to recognise a game token it never held, without the token: its
// length, a rolling fingerprint that finds the candidate places in one pass over a text, and a
// salted SHA-256 that confirms one.
struct TokenMark {
  std::uint32_t length = 0;
  std::uint64_t rolling = 0;
  std::string salt;    // 32 hex digits
  std::string digest;  // SHA-256 of the salt's digits followed by the token, 64 hex digits
  bool operator==(const TokenMark&) const = default;
};

TokenMark make_token_mark(std::string_view token);
common::Json token_mark_json(const TokenMark& mark);
std::optional<TokenMark> read_token_mark(const common::Json& value);

// Hides the player's own login and the secrets the launcher holds; built once per check run.
struct Redactor {
  std::optional<Regex> login;
  std::vector<std::string> secrets;  // longest first
  std::vector<TokenMark> marks;      // game tokens of runs this process did not start
};

// Secrets shorter than this are left alone: they would hide ordinary words.
inline constexpr std::size_t kShortestSecret = 6;

// A login of at least 3 characters (after trimming) becomes a case-insensitive literal pattern;
// each secret (tokens, passwords) is hidden wherever it appears.
Redactor make_redactor(const std::optional<std::string>& saved_login,
                       std::vector<std::string> secrets = {}, std::vector<TokenMark> marks = {});

// The held secrets (also percent-encoded, backslash-escaped or broken across a line), then the
// login, then the patterns. Line feeds are kept, so line numbers stay valid.
std::string redact_log(const Redactor& redactor, std::string_view text);

// Stands for a line that a pattern could not be searched in (the engine gave up).
inline constexpr std::string_view kWithheldLine = "----- krvn: line withheld -----";

// Every match of `pattern` replaced by `placeholder` (what the pattern keeps of a match stands
// before its \K); when the engine gives up on the text, it is done line by line and a line it
// gives up on becomes kWithheldLine: nothing passes unsearched. Bytes that are not UTF-8 become
// U+FFFD first.
std::string replace_or_withhold(const Regex& pattern, std::string_view text,
                                std::string_view placeholder);

}  // namespace krvn::game
