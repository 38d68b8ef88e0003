/*
 * Reads the tail of the game's log and turns it into sessions, each with its mods and its errors
 * grouped by kind. parse_game_log makes one pass over the lines: a start line closes the current
 * session, an error line opens a block that collect_block extends, and a mod line adds a name.
 * finish_session then gives each block a title, its stack frames and a fingerprint, and blocks
 * with equal fingerprints become one entry with a count. The split lines are views into the
 * caller's text, but the returned sessions own their strings.
 */
#include "game/log_parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "game/regex.hpp"

namespace krvn::game {
namespace {

struct Patterns {
  Regex start = Regex::fixed(R"re(^BigWorld (.+?) starting on (\d\d/\d\d/\d\d \d\d:\d\d:\d\d))re");
  // Lists the other levels beside the two error ones, since a line of any of them ends an
  // [EXCEPTION] block.
  Regex level = Regex::fixed(R"re(^(ERROR|CRITICAL|WARNING|NOTICE|INFO|DEBUG|TRACE|HACK): )re");
  Regex mod = Regex::fixed(R"re((mod_[A-Za-z0-9_]+): installed\s*$)re");
  Regex frame = Regex::fixed(R"re(^\s*File "([^"]+)", line (\d+)(?:, in (\S+))?)re");
  Regex tagged = Regex::fixed(R"re(^\[[A-Z_]+\] \(([^,()]+), (\d+)\))re");
  Regex hex = Regex::fixed(R"re(0x[0-9A-Fa-f]+)re");
  Regex digits = Regex::fixed(R"re(\d+)re");
};

const Patterns& patterns() {
  // Never destroyed: a runtime thread may still be reading a game log while the process exits.
  static const Patterns& compiled = *new Patterns;
  return compiled;
}

// One error as a run of log lines, without the level prefix that opened it. The index counts from
// the start of the whole text; finish_session turns it into a line within the session.
struct Block {
  std::vector<std::string> lines;
  std::size_t index = 0;
};

bool starts_with_space(std::string_view text) {
  if (text.empty()) return false;
  return common::trim_start(text).size() != text.size();
}

bool is_blank(std::string_view line) { return common::trim(line).empty(); }

std::string fingerprint_of(const std::string& title, const std::vector<std::string>& frames,
                           const Block& block) {
  const auto& p = patterns();
  // Addresses and numbers vary between repeats of one error, so they are masked. Hex goes first:
  // "at 0x7F3A, 12" becomes "at 0x#, 12" and then "at #x#, #", while digits first would leave the
  // letters F and A behind.
  const std::string normalised = p.digits.replace_all(p.hex.replace_all(title, "0x#"), "#");
  common::Sha256 digest;
  digest.update(normalised);
  // Frames keep their line numbers, so the same message raised from two places gives two kinds.
  for (const auto& frame : frames) {
    digest.update("\n");
    digest.update(frame);
  }
  // Without frames, the place named in the tag keeps equal messages from different sources apart.
  if (frames.empty() && !block.lines.empty()) {
    if (auto tagged = tagged_location(block.lines.front())) {
      digest.update("\n");
      digest.update(*tagged);
    }
  }
  return digest.finish_hex().substr(0, 16);
}

// Fills the session from its blocks; s is its first line and e the line just past its last.
void finish_session(LogSession& session, const std::vector<Block>& blocks, std::size_t s,
                    std::size_t e) {
  std::unordered_map<std::string, std::size_t> kinds;
  for (const auto& block : blocks) {
    const std::string title = block_title(block.lines);
    std::vector<std::string> frames;
    for (const auto& line : block.lines) {
      if (auto location = frame_location(line)) frames.push_back(std::move(*location));
    }
    std::string fingerprint = fingerprint_of(title, frames, block);
    if (auto found = kinds.find(fingerprint); found != kinds.end()) {
      ++session.errors[found->second].count;
      continue;
    }
    // Once 50 kinds are held a new one only sets truncated, while repeats of known kinds still
    // raise their count and total_errors still includes every block.
    if (session.errors.size() >= kMaxKinds) {
      session.truncated = true;
      continue;
    }
    ErrorEntry entry;
    entry.fingerprint = fingerprint;
    entry.title = cut_with_ellipsis(title, kTitleLimit);
    if (!frames.empty()) {
      // Python prints the most recent call last, so the last frame is the one where the error was
      // raised.
      entry.location = frames.back();
    } else if (!block.lines.empty()) {
      entry.location = tagged_location(block.lines.front());
    }
    std::string joined;
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined += block.lines[i];
    }
    entry.text = cut_with_ellipsis(joined, kTextLimit);
    entry.first_line = block.index - s + 1;
    kinds.emplace(std::move(fingerprint), session.errors.size());
    session.errors.push_back(std::move(entry));
  }
  session.total_errors = static_cast<std::uint32_t>(blocks.size());
  session.start_line = s;
  session.end_line = e;
  // std::unique drops only neighbouring duplicates, so the names must be sorted first.
  std::sort(session.mods.begin(), session.mods.end());
  session.mods.erase(std::unique(session.mods.begin(), session.mods.end()), session.mods.end());
}

// Collects the block that starts at `n` (whose level prefix left `rest`); returns the index
// of the first line it did not take.
std::size_t collect_block(const std::vector<std::string_view>& lines, std::size_t n,
                          std::string_view rest, Block& block) {
  const auto& p = patterns();
  block.index = n;
  block.lines.emplace_back(rest);
  std::size_t next = n + 1;
  // Lines after an [EXCEPTION] header are taken as they stand, until a blank line, a line with a
  // level or a new session start.
  if (rest.starts_with("[EXCEPTION]")) {
    while (next < lines.size()) {
      const auto line = lines[next];
      if (is_blank(line) || p.level.matches(line) || p.start.matches(line)) break;
      block.lines.emplace_back(line);
      ++next;
    }
  } else if (rest.starts_with("Traceback")) {
    // Here each line must carry its own error prefix. A line without one ends the block, and so
    // does another header, which is left to open the next block.
    while (next < lines.size()) {
      auto rest2 = strip_error_level(lines[next]);
      if (!rest2 || rest2->starts_with("Traceback") || rest2->starts_with("[EXCEPTION]")) break;
      block.lines.emplace_back(*rest2);
      ++next;
      if (!starts_with_space(*rest2)) break;  // the unindented exception line closes it
    }
  }
  return next;
}

}  // namespace

std::optional<std::string> read_game_log(const std::filesystem::path& install_dir,
                                         std::uint64_t from) {
  const auto path = install_dir / "python.log";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // A 20 MiB log with from at 0 is read from 4 MiB on; with from at 18 MiB only the last 2 MiB are
  // read. The start may fall inside a line or a character.
  const std::uint64_t start = std::max(from, size > kLogReadLimit ? size - kLogReadLimit : 0);
  if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // Reads to the end of the file, not to the size measured above, so text appended meanwhile is
  // included.
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return common::lossy_utf8(bytes);
}

// The views point into text, which must outlive them.
std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(begin, stop - begin);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return lines;
}

std::optional<std::pair<std::string, std::string>> parse_session_start(std::string_view line) {
  auto groups = patterns().start.search(line);
  if (!groups || !(*groups)[1] || !(*groups)[2]) return std::nullopt;
  return std::pair{std::string(common::trim(*(*groups)[1])), std::string(*(*groups)[2])};
}

std::optional<std::string_view> strip_error_level(std::string_view line) {
  for (std::string_view prefix : {std::string_view("ERROR: "), std::string_view("CRITICAL: ")}) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

std::string block_title(const std::vector<std::string>& lines) {
  // Searches from the end because a traceback closes with its exception line: of a header, an
  // indented frame and "NameError: x", the last becomes the title.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    if (starts_with_space(line) || line.starts_with("Traceback") ||
        line.starts_with("[EXCEPTION]")) {
      continue;
    }
    return *it;
  }
  // A block of nothing but headers and indented lines falls back to its first line.
  return lines.empty() ? std::string() : lines.front();
}

std::optional<std::string> frame_location(std::string_view line) {
  auto groups = patterns().frame.search(line);
  if (!groups) return std::nullopt;
  std::string location = std::string(*(*groups)[1]) + ":" + std::string(*(*groups)[2]);
  if (groups->size() > 3 && (*groups)[3]) location += " " + std::string(*(*groups)[3]);
  return location;
}

// "[EXCEPTION] (a.py, 40)" gives "a.py:40".
std::optional<std::string> tagged_location(std::string_view line) {
  auto groups = patterns().tagged.search(line);
  if (!groups) return std::nullopt;
  return std::string(*(*groups)[1]) + ":" + std::string(*(*groups)[2]);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so no character is
  // split. The ellipsis adds 3 bytes, so a limit of 300 can give 303.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::vector<LogSession> parse_game_log(std::string_view text) {
  const auto lines = split_log_lines(text);
  const auto& p = patterns();
  std::vector<LogSession> sessions;
  LogSession current;
  std::vector<Block> blocks;
  std::size_t s = 0;
  std::size_t n = 0;
  while (n < lines.size()) {
    const auto line = lines[n];
    if (auto start = parse_session_start(line)) {
      std::size_t e = n;
      // A "/---" line just above the start line belongs to the new session. The test s < n also
      // keeps n - 1 from wrapping on the first line.
      if (s < n && lines[n - 1].starts_with("/---")) e = n - 1;
      finish_session(current, blocks, s, e);
      sessions.push_back(std::move(current));
      current = LogSession{};
      current.build = std::move(start->first);
      current.started_raw = std::move(start->second);
      blocks.clear();
      s = e;
      ++n;
    } else if (auto rest = strip_error_level(line)) {
      Block block;
      n = collect_block(lines, n, *rest, block);
      blocks.push_back(std::move(block));
    } else if (auto mod = p.mod.search(line)) {
      current.mods.emplace_back(*(*mod)[1]);
      ++n;
    } else {
      ++n;
    }
  }
  finish_session(current, blocks, s, lines.size());
  sessions.push_back(std::move(current));
  // Text before the first start line is kept only if it holds errors. It has no key, so
  // choose_sessions passes over it.
  std::erase_if(sessions, [](const LogSession& session) {
    return !session.started_raw && session.total_errors == 0;
  });
  return sessions;
}

}  // namespace krvn::game
