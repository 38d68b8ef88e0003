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

struct RedactPatterns {
  Regex email = Regex::fixed(R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re");
  // password=…, "access_token": "…", client_secret: …; the key and its separator stay. The
  // bounded key keeps a long run of name characters from being rescanned at every position.
  Regex secret_value = Regex::fixed(
      R"re((?i)(\b[A-Za-z0-9_.-]{0,64}(?:password|passwd|pwd|secret|token)[A-Za-z0-9_.-]{0,64}"?\s*[=:]\s*"?)[^\s"'&,;]+)re");
  Regex bearer = Regex::fixed(R"re((?i)\b(Bearer\s+)[A-Za-z0-9._~+/=-]+)re");
  // Wine maps the Unix home onto Z:, so "Z:\home\<user>" is as personal as "C:\Users\<user>".
  Regex user_folder =
      Regex::fixed(R"((?i)([A-Z]:[\\/]+(?:Users|Documents and Settings|home)[\\/]+)[^\\/"'\r\n]+)");
  Regex unix_home = Regex::fixed(R"re((?<![\w.-])(/home/)[^/"'\s]+)re");
  Regex web_token = Regex::fixed(R"re(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re");
  Regex long_hex = Regex::fixed(R"re(\b[0-9A-Fa-f]{32,}\b)re");
};

const RedactPatterns& redact_patterns() {
  // Never destroyed, like the log parser's: a report may still be built while the process exits.
  static const RedactPatterns& compiled = *new RedactPatterns;
  return compiled;
}

// ASCII alone, whatever the C library's locale: in a single-byte locale isalnum takes the bytes
// of a non-ASCII letter for letters, and the address after them escaped the pattern.
bool is_local_part_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '%' || c == '+' || c == '-';
}

std::string replace_literal(std::string text, std::string_view secret, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + secret.size();
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

// The e-mail step, driven from each '@': a plain left-to-right search would rescan a long run
// of name characters from every start position, which takes hours on a log line of a few MiB.
// The leftmost match for an '@' can only begin where the run of name characters before it
// begins, so one anchored attempt per '@' gives the same replacements.
std::string redact_emails(const Regex& email, std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t at = text.find('@');
  while (at != std::string_view::npos) {
    std::size_t begin = at;
    while (begin > copied && is_local_part_char(text[begin - 1])) --begin;
    if (begin < at) {
      if (auto end = email.match_end_at(text, begin)) {
        out.append(text.substr(copied, begin - copied));
        out += "<email>";
        copied = *end;
        at = text.find('@', copied);
        continue;
      }
    }
    at = text.find('@', at + 1);
  }
  out.append(text.substr(copied));
  return out;
}

bool is_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

struct Shortened {
  std::string text;
  std::uint64_t skipped_bytes = 0;
  std::uint64_t head_lines = 0;
  std::uint64_t skipped_lines = 0;
};

Shortened shorten(std::string text) {
  const std::size_t length = text.size();
  if (length <= kWholeSessionLimit) return Shortened{std::move(text)};
  const std::string_view view = text;
  std::size_t h = kHeadBytes;
  while (h > 0 && !is_boundary(view, h)) --h;
  std::size_t head_end = h;
  if (auto nl = view.substr(0, h).rfind('\n'); nl != std::string_view::npos) head_end = nl + 1;
  std::size_t t = length - kTailBytes;
  while (t < length && !is_boundary(view, t)) ++t;
  std::size_t tail_start = t;
  if (auto nl = view.find('\n', t); nl != std::string_view::npos) tail_start = nl + 1;
  tail_start = std::max(tail_start, head_end);
  Shortened out;
  out.skipped_bytes = tail_start - head_end;
  out.head_lines = static_cast<std::uint64_t>(std::count(view.begin(), view.begin() + head_end, '\n'));
  out.skipped_lines = static_cast<std::uint64_t>(
      std::count(view.begin() + head_end, view.begin() + tail_start, '\n'));
  out.text = fmt::format("{}----- krvn: {} bytes skipped -----\n{}", view.substr(0, head_end),
                         out.skipped_bytes, view.substr(tail_start));
  return out;
}

common::Json optional_text(const std::optional<std::string>& value) {
  return value ? common::Json(*value) : common::Json(nullptr);
}

}  // namespace

Redactor make_redactor(const std::optional<std::string>& saved_login,
                       std::vector<std::string> secrets) {
  Redactor redactor;
  for (auto& secret : secrets) {
    if (secret.size() >= kShortestSecret) redactor.secrets.push_back(common::lossy_utf8(secret));
  }
  // The longest first, so a secret that holds another is hidden whole.
  std::sort(redactor.secrets.begin(), redactor.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  redactor.secrets.erase(std::unique(redactor.secrets.begin(), redactor.secrets.end()),
                         redactor.secrets.end());
  if (!saved_login) return redactor;
  const std::string login = common::lossy_utf8(common::trim(*saved_login));
  if (common::scalar_count(login) < 3) return redactor;
  redactor.login = Regex::compile("(?i)" + regex_escape(login));
  return redactor;
}

std::string redact_log(const Redactor& redactor, std::string_view text) {
  const auto& p = redact_patterns();
  std::string out = common::lossy_utf8(text);
  if (redactor.login) out = redactor.login->replace_all(out, "<login>");
  for (const auto& secret : redactor.secrets)
    out = replace_literal(std::move(out), secret, "<token>");
  out = redact_emails(p.email, out);
  out = p.secret_value.replace_all(out, "${1}<secret>");
  out = p.bearer.replace_all(out, "${1}<token>");
  out = p.user_folder.replace_all(out, "${1}<user>");
  out = p.unix_home.replace_all(out, "${1}<user>");
  out = p.web_token.replace_all(out, "<token>");
  out = p.long_hex.replace_all(out, "<hex>");
  return out;
}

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
    begin = slash == std::string_view::npos ? date.size() + 1 : slash + 1;
  }
  const auto [month, day, year] = parts;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{}", static_cast<std::uint64_t>(year) + 2000, month, day,
                     time);
}

std::string gzip_member(std::string_view data) {
  z_stream stream{};
  // Raw deflate, so the header and trailer are ours and the header bytes stay fixed.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::size_t header = out.size();
  out.resize(header + deflateBound(&stream, static_cast<uLong>(data.size())) + 8);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + header);
  stream.avail_out = static_cast<uInt>(out.size() - header);
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return {};
  out.resize(header + produced);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const auto size = static_cast<std::uint32_t>(data.size());
  for (std::uint32_t value : {crc, size}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return out;
}

BuiltReport build_report(std::string_view log_text, const LogSession& session,
                         const ReportContext& context, const std::optional<ExitFacts>& exit,
                         const Redactor& redactor) {
  const auto lines = split_log_lines(log_text);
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
  for (const auto& mod : session.mods) mods.push_back(mod);
  for (const auto& extra : context.extra_mods) {
    if (std::find(session.mods.begin(), session.mods.end(), extra) == session.mods.end()) {
      mods.push_back(extra);
    }
  }

  common::Json session_json = {
      {"duration_s", exit ? common::Json(exit->run_seconds) : common::Json(nullptr)},
      {"exit_code", exit && exit->exit_code ? common::Json(*exit->exit_code)
                                            : common::Json(nullptr)},
      {"started_local", session.started_raw ? optional_text(started_local(*session.started_raw))
                                            : common::Json(nullptr)},
      {"started_raw", optional_text(session.started_raw)},
  };

  built.report = {
      {"build", optional_text(session.build)},
      {"client_id", context.client_id},
      {"client_version", optional_text(context.client_version)},
      {"errors", std::move(errors)},
      {"game_language", optional_text(context.game_language)},
      {"launcher_version", context.launcher_version},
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
