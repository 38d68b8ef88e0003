/*
 * Turns one session of the game log into a compressed text and the JSON that describes it, and
 * keeps the small stored values such reports rely on. The session's lines are joined, shortened,
 * redacted and compressed in that order, and the size, line count and hash in the JSON are taken
 * from the redacted text, so they match what the gzip member unpacks to. Redaction keeps line
 * feeds, which lets the line numbers worked out from the cut stay valid. Token marks and the
 * client id live in the settings store, and each change to them is followed by a save.
 */
#include "game/report.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "core/settings.hpp"
#include "platform/random.hpp"
#include "shell/store.hpp"

namespace krvn::game {
namespace {

// UTF-8 continuation bytes have the top bits 10, so a position holding one lies inside a
// character. The end of the text counts as a boundary, which keeps callers from reading past it.
bool is_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// skipped_bytes is 0 exactly when nothing was cut, and build_report uses it as that flag. The two
// line counts are numbers of line feeds in the kept head and in the skipped middle.
struct Shortened {
  std::string text;
  std::uint64_t skipped_bytes = 0;
  std::uint64_t head_lines = 0;
  std::uint64_t skipped_lines = 0;
};

// Keeps up to 1 MiB from the start and up to 7 MiB from the end, each trimmed inward to whole
// lines. For a text of 10 MiB the head ends at or before 1 MiB and the tail begins at or after 3
// MiB, so at least 2 MiB go.
Shortened shorten(std::string text) {
  const std::size_t length = text.size();
  if (length <= kWholeSessionLimit) return Shortened{std::move(text)};
  const std::string_view view = text;
  std::size_t h = kHeadBytes;
  while (h > 0 && !is_boundary(view, h)) --h;
  std::size_t head_end = h;
  // The cut moves back to just after the last line feed. If the head has none, it stays at the
  // character boundary found above, so a character is never split.
  if (auto nl = view.substr(0, h).rfind('\n'); nl != std::string_view::npos) head_end = nl + 1;
  std::size_t t = length - kTailBytes;
  while (t < length && !is_boundary(view, t)) ++t;
  std::size_t tail_start = t;
  if (auto nl = view.find('\n', t); nl != std::string_view::npos) tail_start = nl + 1;
  // The difference below is unsigned and would wrap if the tail began before the head's end. With
  // the present limits it can't, since the text is longer than head and tail together.
  tail_start = std::max(tail_start, head_end);
  Shortened out;
  out.skipped_bytes = tail_start - head_end;
  out.head_lines = static_cast<std::uint64_t>(std::count(view.begin(), view.begin() + head_end, '\n'));
  out.skipped_lines = static_cast<std::uint64_t>(
      std::count(view.begin() + head_end, view.begin() + tail_start, '\n'));
  // The marker adds a line of its own between the two parts, which the line numbers in
  // build_report allow for.
  out.text = fmt::format("{}----- krvn: {} bytes skipped -----\n{}", view.substr(0, head_end),
                         out.skipped_bytes, view.substr(tail_start));
  return out;
}

// Every text of the report leaves through the redaction, not only the log's: the session's
// build line carries the player's paths and address too.
common::Json redacted_text(const Redactor& redactor, const std::optional<std::string>& value) {
  return value ? common::Json(redact_log(redactor, *value)) : common::Json(nullptr);
}

}  // namespace

// The date is read as month/day/year, and whatever follows the first space is passed on unchecked
// as the time.
std::optional<std::string> started_local(std::string_view started_raw) {
  const auto space = started_raw.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view date = started_raw.substr(0, space);
  const std::string_view time = started_raw.substr(space + 1);
  std::uint32_t parts[3];
  std::size_t begin = 0;
  for (int i = 0; i < 3; ++i) {
    if (begin > date.size()) return std::nullopt;
    const auto slash = date.find('/', begin);
    const auto piece = date.substr(begin, slash == std::string_view::npos ? std::string_view::npos
                                                                          : slash - begin);
    auto value = common::parse_decimal_u64(piece);
    if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
    parts[i] = static_cast<std::uint32_t>(*value);
    // After the last piece, begin is set one past the end, so a date with too few parts fails the
    // check at the top of the next round: "03/15" sets it to 6, above the size of 5.
    begin = slash == std::string_view::npos ? date.size() + 1 : slash + 1;
  }
  const auto [month, day, year] = parts;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // The year is widened to 64 bits first, because adding 2000 to a large 32-bit value could wrap.
  return fmt::format("{:04}-{:02}-{:02}T{}", static_cast<std::uint64_t>(year) + 2000, month, day,
                     time);
}

std::string gzip_member(std::string_view data) {
  z_stream stream{};
  // Raw deflate, so the header and trailer are ours and the header bytes stay fixed.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The length is given explicitly because the header contains zero bytes, which would otherwise
  // end the string early.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::size_t header = out.size();
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take the
  // whole input. The extra 8 bytes are room for the trailer.
  out.resize(header + deflateBound(&stream, static_cast<uLong>(data.size())) + 8);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + header);
  stream.avail_out = static_cast<uInt>(out.size() - header);
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return {};
  // The unused room must be cut off before the trailer is appended, as the trailer has to follow
  // the deflate data directly.
  out.resize(header + produced);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const auto size = static_cast<std::uint32_t>(data.size());
  // The trailer is the CRC-32 and then the length of the uncompressed data, lowest byte first: a
  // length of 258 is written as 02 01 00 00.
  for (std::uint32_t value : {crc, size}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return out;
}

BuiltReport build_report(std::string_view log_text, const LogSession& session,
                         const ReportContext& context, const std::optional<ExitFacts>& exit,
                         const Redactor& redactor) {
  const auto lines = split_log_lines(log_text);
  // The end is clamped to the lines present and the start to that end, so a session that points
  // past the text yields an empty range, not an out-of-bounds read.
  const std::size_t e = std::min(session.end_line, lines.size());
  std::string session_text;
  const std::size_t begin = std::min(session.start_line, e);
  for (std::size_t i = begin; i < e; ++i) {
    if (i > begin) session_text.push_back('\n');
    session_text.append(lines[i]);
  }
  session_text.push_back('\n');

  Shortened cut = shorten(std::move(session_text));
  const std::string redacted = redact_log(redactor, cut.text);

  BuiltReport built;
  built.log_gz = gzip_member(redacted);
  built.log_bytes = redacted.size();
  built.log_lines = split_log_lines(redacted).size();
  common::Sha256 digest;
  digest.update(redacted);
  built.log_sha256 = digest.finish_hex();

  common::Json errors = common::Json::array();
  for (const auto& entry : session.errors) {
    common::Json first_line = entry.first_line;
    if (cut.skipped_bytes != 0) {
      const std::uint64_t f = entry.first_line;
      if (f <= cut.head_lines) {
        first_line = f;
      } else if (f > cut.head_lines + cut.skipped_lines) {
        first_line = f - cut.skipped_lines + 1;
      } else {
        first_line = nullptr;
      }
    }
    errors.push_back({
        {"count", entry.count},
        {"fingerprint", entry.fingerprint},
        {"first_line", first_line},
        {"location", entry.location ? common::Json(redact_log(redactor, *entry.location))
                                    : common::Json(nullptr)},
        {"text", redact_log(redactor, entry.text)},
        {"title", redact_log(redactor, entry.title)},
    });
  }

  common::Json mods = common::Json::array();
  for (const auto& mod : session.mods) mods.push_back(redact_log(redactor, mod));
  for (const auto& extra : context.extra_mods) {
    // Names are compared before redaction, so two different mods that redact to the same text are
    // both listed.
    if (std::find(session.mods.begin(), session.mods.end(), extra) == session.mods.end()) {
      mods.push_back(redact_log(redactor, extra));
    }
  }

  common::Json session_json = {
      {"duration_s", exit ? common::Json(exit->run_seconds) : common::Json(nullptr)},
      {"exit_code", exit && exit->exit_code ? common::Json(*exit->exit_code)
                                            : common::Json(nullptr)},
      {"started_local", session.started_raw
                            ? redacted_text(redactor, started_local(*session.started_raw))
                            : common::Json(nullptr)},
      {"started_raw", redacted_text(redactor, session.started_raw)},
  };

  // The "truncated" inside "log" says that bytes were cut here, while the outer one is passed on
  // from the session.
  built.report = {
      {"build", redacted_text(redactor, session.build)},
      {"client_id", redact_log(redactor, context.client_id)},
      {"client_version", redacted_text(redactor, context.client_version)},
      {"errors", std::move(errors)},
      {"game_language", redacted_text(redactor, context.game_language)},
      {"launcher_version", redact_log(redactor, context.launcher_version)},
      {"log",
       {{"bytes", built.log_bytes},
        {"lines", built.log_lines},
        {"sha256", built.log_sha256},
        {"skipped_bytes", cut.skipped_bytes},
        {"truncated", cut.skipped_bytes != 0}}},
      {"mods", std::move(mods)},
      {"session", std::move(session_json)},
      {"total_errors", session.total_errors},
      {"truncated", session.truncated},
  };
  return built;
}

// An unreadable entry is dropped by itself, and the other marks stay in use.
std::vector<TokenMark> read_token_marks(const shell::Store& store) {
  std::vector<TokenMark> marks;
  auto value = store.get(kTokenMarksKey);
  if (!value || !value->is_array()) return marks;
  for (const auto& item : *value) {
    if (auto mark = read_token_mark(item)) marks.push_back(std::move(*mark));
  }
  return marks;
}

// Entries that can't be read are left out on the way, so they don't use up places in the limited
// list. A value that is not an array is replaced by a new one.
std::expected<void, std::string> keep_token_mark(shell::Store& store, std::string_view token) {
  common::Json kept = common::Json::array();
  if (auto value = store.get(kTokenMarksKey); value && value->is_array()) {
    for (const auto& item : *value) {
      if (read_token_mark(item)) kept.push_back(item);
    }
  }
  kept.push_back(token_mark_json(make_token_mark(token)));
  if (kept.size() > kTokenMarksKept) {
    // New marks go at the end, so erasing from the front drops the oldest: with 33 entries, the
    // first one goes.
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kTokenMarksKept));
  }
  store.set(std::string(kTokenMarksKey), std::move(kept));
  return store.save();
}

// A stored value that is empty or not a string counts as missing and is replaced. If saving fails,
// the caller gets the error and not the new id, which a later start could not find again.
Result<std::string> load_client_id(shell::Store& store) {
  if (auto stored = store.get("client_id"); stored && stored->is_string()) {
    auto text = stored->get<std::string>();
    if (!text.empty()) return text;
  }
  std::string id = platform::random_uuid_v4();
  store.set("client_id", id);
  if (auto saved = store.save(); !saved) return std::unexpected(AppError::io("store: " + saved.error()));
  return id;
}

Result<std::string> load_client_id() {
  auto store = open_settings_store();
  if (!store) return std::unexpected(store.error());
  return load_client_id(**store);
}

}  // namespace krvn::game
