// The error report of one game-log session: the session's text, shortened above 8 MiB,
// redacted and gzipped, and the JSON part that describes the session and the launcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "core/error.hpp"
#include "game/log_parser.hpp"
#include "game/regex.hpp"

namespace krvn::shell {
class Store;
}

namespace krvn::game {

inline constexpr std::uint64_t kWholeSessionLimit = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kHeadBytes = 1024ull * 1024;
inline constexpr std::uint64_t kTailBytes = 7ull * 1024 * 1024;

struct ReportContext {
  std::string client_id;
  std::string launcher_version;
  std::vector<std::string> extra_mods;
  std::optional<std::string> client_version;
  std::optional<std::string> game_language;
};

// Hides the player's own login and the secrets the launcher holds; built once per check run.
struct Redactor {
  std::optional<Regex> login;
  std::vector<std::string> secrets;  // longest first
};

// Secrets shorter than this are left alone: they would hide ordinary words.
inline constexpr std::size_t kShortestSecret = 6;

// A login of at least 3 characters (after trimming) becomes a case-insensitive literal pattern;
// each secret (tokens, passwords) is hidden wherever it appears.
Redactor make_redactor(const std::optional<std::string>& saved_login,
                       std::vector<std::string> secrets = {});

// Login, the held secrets, e-mail addresses, password/secret/token values, bearer tokens, user
// folder names in paths (Windows, Wine and Unix layouts), web tokens and long hex runs replaced.
std::string redact_log(const Redactor& redactor, std::string_view text);

struct BuiltReport {
  std::string log_gz;  // empty when compression failed
  std::string log_sha256;
  std::uint64_t log_bytes = 0;
  std::uint64_t log_lines = 0;
  common::Json report;
};

BuiltReport build_report(std::string_view log_text, const LogSession& session,
                         const ReportContext& context, const std::optional<ExitFacts>& exit,
                         const Redactor& redactor);

// "03/15/24 12:34:56" -> "2024-03-15T12:34:56"; nothing for a text that does not read so.
std::optional<std::string> started_local(std::string_view started_raw);

// One gzip member at level 6 with the fixed header 1F 8B 08 00 00000000 00 FF; empty on failure.
std::string gzip_member(std::string_view data);

// The installation's "client_id", made (UUID v4) and saved on first use.
Result<std::string> load_client_id(shell::Store& store);
Result<std::string> load_client_id();

}  // namespace krvn::game
