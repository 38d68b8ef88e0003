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
#include "game/redact.hpp"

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

// The store key of the marks of the game tokens given to recent runs, newest last.
inline constexpr std::string_view kTokenMarksKey = "game_token_marks";
inline constexpr std::size_t kTokenMarksKept = 32;

// Keeps a mark of a run's game token in the settings store, so that a report of that run made
// by a later launcher hides the token too. The store's error text on failure.
std::expected<void, std::string> keep_token_mark(shell::Store& store, std::string_view token);
// The kept marks; none when the key is missing or unusable.
std::vector<TokenMark> read_token_marks(const shell::Store& store);

// The installation's "client_id", made (UUID v4) and saved on first use.
Result<std::string> load_client_id(shell::Store& store);
Result<std::string> load_client_id();

}  // namespace krvn::game
