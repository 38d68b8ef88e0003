// The game's "python.log": reading its last 16 MiB, cutting it into game sessions at the start
// lines, and grouping each session's error blocks into kinds with a stable fingerprint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krvn::game {

inline constexpr std::uint64_t kLogReadLimit = 16ull * 1024 * 1024;
inline constexpr std::size_t kMaxKinds = 50;
inline constexpr std::size_t kTitleLimit = 300;
inline constexpr std::size_t kTextLimit = 4096;

struct ErrorEntry {
  std::string fingerprint;  // 16 lower-case hex digits
  std::string title;
  std::optional<std::string> location;
  std::uint32_t count = 1;
  std::string text;
  std::size_t first_line = 0;  // 1-based within the session
  bool operator==(const ErrorEntry&) const = default;
};

struct LogSession {
  std::vector<std::string> mods;
  std::vector<ErrorEntry> errors;
  std::optional<std::string> started_raw;  // the session's key
  std::optional<std::string> build;
  std::size_t start_line = 0;
  std::size_t end_line = 0;
  std::uint32_t total_errors = 0;
  bool truncated = false;
  bool operator==(const LogSession&) const = default;
};

// What one finished game run left behind.
struct ExitFacts {
  std::optional<std::int32_t> exit_code;  // none when waiting for the game failed
  std::uint64_t run_seconds = 0;
  // The key of the session this run wrote; the facts belong to that session alone.
  std::optional<std::string> session;
  bool operator==(const ExitFacts&) const = default;
};

// The text of "python.log" in `install_dir` (its last 16 MiB, invalid UTF-8 replaced), nothing
// on any failure. With `from`, only what lies at or after that offset.
std::optional<std::string> read_game_log(const std::filesystem::path& install_dir,
                                         std::uint64_t from = 0);

// Lines split at '\n' with every trailing '\r' removed; a final '\n' makes no empty line.
std::vector<std::string_view> split_log_lines(std::string_view text);

std::vector<LogSession> parse_game_log(std::string_view text);

// (build, started_raw) of a start line.
std::optional<std::pair<std::string, std::string>> parse_session_start(std::string_view line);
// The rest after a leading "ERROR: " or "CRITICAL: ".
std::optional<std::string_view> strip_error_level(std::string_view line);

std::string block_title(const std::vector<std::string>& lines);
std::optional<std::string> frame_location(std::string_view line);
std::optional<std::string> tagged_location(std::string_view line);

// At most `limit` bytes, cut at a character boundary, "…" appended when cut.
std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace krvn::game
