#include "game/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/random.hpp"

namespace krvn::game {
// Named rather than anonymous: the library's files are compiled many to a unit, and the log
// parser's helpers have names like these.
namespace redaction {

// Every step below is one pass, or one pass per held secret, over the text: the patterns are
// started only where their first characters are, and the searches that could rescan a run of
// characters from each of its positions are driven by hand.

// ---------------------------------------------------------------------------------------------
// A decoded view of a text: percent escapes, backslash escapes (JSON, Python) and line breaks
// with the next line's indent taken out, with the way back to the text's offsets. A secret
// found in the view is hidden in the text where its pieces are.

struct Unit {
  std::uint32_t view_pos;
  std::uint32_t view_len;
  std::uint32_t text_pos;
  std::uint32_t text_len;
};

struct View {
  std::string text;
  std::vector<Unit> units;  // the pieces that are not copied byte for byte, in order
  bool decoded = false;     // an escape was decoded (not only line breaks taken out)
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hex_byte(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size()) return -1;
  const int hi = hex_value(s[at]);
  const int lo = hex_value(s[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

int hex_quad(std::string_view s, std::size_t at) {
  if (at + 3 >= s.size()) return -1;
  const int a = hex_byte(s, at);
  const int b = hex_byte(s, at + 2);
  return a < 0 || b < 0 ? -1 : a * 256 + b;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the escape at `at` and what it stands for (appended to `out`); 0 when there is
// none. A line break with the indent after it stands for nothing.
std::size_t decode_one(std::string_view s, std::size_t at, std::string& out, bool& decoded) {
  const char c = s[at];
  if (c == '\n' || (c == '\r' && at + 1 < s.size() && (s[at + 1] == '\n' || s[at + 1] == '\r'))) {
    std::size_t end = at;
    while (end < s.size() && s[end] == '\r') ++end;
    if (end >= s.size() || s[end] != '\n') return 0;
    ++end;
    while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) ++end;
    return end - at;
  }
  if (c == '%') {
    const int first = hex_byte(s, at + 1);
    if (first < 0) return 0;
    std::size_t follow = 0;
    if (first < 0x80) {
      out.push_back(static_cast<char>(first));
      decoded = true;
      return 3;
    } else if (first >= 0xC2 && first <= 0xDF) {
      follow = 1;
    } else if (first >= 0xE0 && first <= 0xEF) {
      follow = 2;
    } else if (first >= 0xF0 && first <= 0xF4) {
      follow = 3;
    } else {
      return 0;
    }
    std::string bytes(1, static_cast<char>(first));
    for (std::size_t k = 1; k <= follow; ++k) {
      const std::size_t p = at + 3 * k;
      if (p >= s.size() || s[p] != '%') return 0;
      const int b = hex_byte(s, p + 1);
      if (b < 0x80 || b > 0xBF) return 0;
      bytes.push_back(static_cast<char>(b));
    }
    // Only whole, valid characters: the view stays valid UTF-8 for the login's pattern.
    if (follow > 0 && common::lossy_utf8(bytes) != bytes) return 0;
    out += bytes;
    decoded = true;
    return 3 * (follow + 1);
  }
  if (c != '\\' || at + 1 >= s.size()) return 0;
  const char e = s[at + 1];
  switch (e) {
    case '"':
    case '\'':
    case '\\':
    case '/':
      out.push_back(e);
      decoded = true;
      return 2;
    case 'n':
    case 'r':
    case 't':
      decoded = true;
      return 2;
    case '\n':
    case '\r': {
      // A continued line.
      std::string ignored;
      bool unused = false;
      const std::size_t rest = decode_one(s, at + 1, ignored, unused);
      return rest == 0 ? 0 : 1 + rest;
    }
    case 'x': {
      const int b = hex_byte(s, at + 2);
      if (b < 0) return 0;
      append_utf8(out, static_cast<std::uint32_t>(b));
      decoded = true;
      return 4;
    }
    case 'u': {
      const int u = hex_quad(s, at + 2);
      if (u < 0) return 0;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (at + 11 >= s.size() || s[at + 6] != '\\' || s[at + 7] != 'u') return 0;
        const int low = hex_quad(s, at + 8);
        if (low < 0xDC00 || low > 0xDFFF) return 0;
        append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                             (static_cast<std::uint32_t>(low) - 0xDC00));
        decoded = true;
        return 12;
      }
      if (u >= 0xDC00 && u <= 0xDFFF) return 0;
      append_utf8(out, static_cast<std::uint32_t>(u));
      decoded = true;
      return 6;
    }
    default:
      return 0;
  }
}

// The bytes that may begin an escape or a line break; runs of others are copied whole.
constexpr std::array<bool, 256> kEscapeStarts = [] {
  std::array<bool, 256> starts{};
  for (const unsigned char c : {'%', '\\', '\n', '\r'}) starts[c] = true;
  return starts;
}();

View decode_view(std::string_view s) {
  View view;
  view.text.reserve(s.size());
  // Each unit begins at an escape's first byte: their count bounds the units.
  std::size_t starts = 0;
  for (const char c : s) starts += kEscapeStarts[static_cast<unsigned char>(c)];
  view.units.reserve(starts);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t plain = i;
    while (plain < s.size() && !kEscapeStarts[static_cast<unsigned char>(s[plain])]) ++plain;
    view.text.append(s.substr(i, plain - i));
    i = plain;
    if (i >= s.size()) break;
    const std::size_t before = view.text.size();
    const std::size_t used = decode_one(s, i, view.text, view.decoded);
    if (used == 0) {
      view.text.push_back(s[i]);
      ++i;
      continue;
    }
    view.units.push_back({static_cast<std::uint32_t>(before),
                          static_cast<std::uint32_t>(view.text.size() - before),
                          static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(used)});
    i += used;
  }
  return view;
}

// The last unit that begins at or before view offset `v`, or nothing.
const Unit* unit_at(const View& view, std::size_t v) {
  auto it = std::upper_bound(view.units.begin(), view.units.end(), v,
                             [](std::size_t pos, const Unit& u) { return pos < u.view_pos; });
  if (it == view.units.begin()) return nullptr;
  return &*(it - 1);
}

// Text offset where the view's byte `v` comes from (the start of its escape).
std::size_t text_start(const View& view, std::size_t v) {
  const Unit* u = unit_at(view, v);
  if (u == nullptr) return v;
  if (v < u->view_pos + u->view_len) return u->text_pos;
  return u->text_pos + u->text_len + (v - u->view_pos - u->view_len);
}

// Text offset just after the view's bytes before `v` (the end of the last one's escape).
std::size_t text_end(const View& view, std::size_t v) {
  if (v == 0) return 0;
  const Unit* u = unit_at(view, v - 1);
  if (u == nullptr) return v;
  if (v - 1 < u->view_pos + u->view_len) return u->text_pos + u->text_len;
  return u->text_pos + u->text_len + (v - u->view_pos - u->view_len);
}

struct Range {
  std::size_t begin;
  std::size_t end;
  bool login = false;  // the login, not a held secret
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Whether the view took something out (a line break, an escaped \n, \r or \t) at offset `v`.
bool gap_at(const View& view, std::size_t v) {
  auto it = std::lower_bound(view.units.begin(), view.units.end(), v,
                             [](const Unit& u, std::size_t pos) { return u.view_pos < pos; });
  for (; it != view.units.end() && it->view_pos == v; ++it) {
    if (it->view_len == 0) return true;
  }
  return false;
}

// Whether the view's offset `v` is a word's edge: no name character on both sides of it.
bool word_edge(const View& view, std::size_t v) {
  return v == 0 || v >= view.text.size() || !is_name_char(view.text[v - 1]) ||
         !is_name_char(view.text[v]) || gap_at(view, v);
}

// A match with a gap inside (a line break the view took out, or an escaped one) joins the end of
// one line to the head of the next: a wrapped token, or a line's last word run into the next
// line's key ("…QWERTY" and "Authorization: Basic …" for "QWERTYA"), or a key's tail run into
// the next line. Hiding the latter would leave the key's value readable, so such a match is
// taken only where it begins and ends at a word's edge.
bool whole_words(const View& view, std::size_t begin, std::size_t end) {
  auto it = std::upper_bound(view.units.begin(), view.units.end(), begin,
                             [](std::size_t pos, const Unit& u) { return pos < u.view_pos; });
  for (; it != view.units.end() && it->view_pos < end; ++it) {
    if (it->view_len == 0) return word_edge(view, begin) && word_edge(view, end);
  }
  return true;
}

// A chain of views (the text, its decoded view, that one's decoded view), so that a secret
// escaped twice (JSON inside a JSON string) is found too.
struct Views {
  std::string_view text;
  View first;
  std::optional<View> second;

  explicit Views(std::string_view t) : text(t), first(decode_view(t)) {
    if (first.decoded) second = decode_view(first.text);
  }

  // Calls `find(subject, accept, ranges_out)` on the text and each view, and maps what it found
  // back; `accept(begin, end)` tells whether a match found there may be taken.
  template <class Find>
  std::vector<Range> collect(Find&& find) const {
    std::vector<Range> ranges;
    const auto anywhere = [](std::size_t, std::size_t) { return true; };
    find(text, anywhere, ranges);
    // A view that took nothing out is the text again.
    if (first.units.empty()) return ranges;
    std::vector<Range> found;
    const auto in_first = [&](std::size_t b, std::size_t e) { return whole_words(first, b, e); };
    find(std::string_view(first.text), in_first, found);
    for (const Range r : found) ranges.push_back({text_start(first, r.begin), text_end(first, r.end)});
    if (second) {
      found.clear();
      const auto in_second = [&](std::size_t b, std::size_t e) {
        return whole_words(*second, b, e) &&
               whole_words(first, text_start(*second, b), text_end(*second, e));
      };
      find(std::string_view(second->text), in_second, found);
      for (const Range r : found) {
        ranges.push_back({text_start(first, text_start(*second, r.begin)),
                          text_end(first, text_end(*second, r.end))});
      }
    }
    return ranges;
  }
};

// The ranges replaced by "<token>" (by "<login>" where only the login's ranges overlap), each
// followed by the line feeds it held, so the lines after it keep their numbers.
std::string replace_ranges(std::string_view text, std::vector<Range> ranges) {
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < ranges.size()) {
    Range merged = ranges[i++];
    // Overlapping ranges are one secret; ranges that only touch stay two.
    while (i < ranges.size() && ranges[i].begin < merged.end) {
      merged.end = std::max(merged.end, ranges[i].end);
      merged.login = merged.login && ranges[i].login;
      ++i;
    }
    if (merged.begin < copied) merged.begin = copied;
    if (merged.end <= merged.begin) continue;
    out.append(text.substr(copied, merged.begin - copied));
    out += merged.login ? "<login>" : "<token>";
    const auto inside = text.substr(merged.begin, merged.end - merged.begin);
    out.append(static_cast<std::size_t>(std::count(inside.begin(), inside.end(), '\n')), '\n');
    copied = merged.end;
  }
  out.append(text.substr(copied));
  return out;
}

// Every occurrence that `accept` takes; one it does not take may hide another inside it.
template <class Accept>
void find_literal(std::string_view subject, std::string_view needle, const Accept& accept,
                  std::vector<Range>& out) {
  for (std::size_t at = subject.find(needle); at != std::string_view::npos;) {
    if (accept(at, at + needle.size())) {
      out.push_back({at, at + needle.size()});
      at = subject.find(needle, at + needle.size());
    } else {
      at = subject.find(needle, at + 1);
    }
  }
}

// The text as valid UTF-8, as common::lossy_utf8 makes it, with the runs of ASCII (most of a
// log) copied whole: no sequence of another character spans an ASCII byte, so the runs between
// them are made valid each on its own, with the same result.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    for (std::uint64_t word; j + 8 <= text.size(); j += 8) {
      std::memcpy(&word, text.data() + j, 8);
      if (word & 0x8080808080808080ull) break;
    }
    while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
    out.append(text.substr(i, j - i));
    std::size_t k = j;
    while (k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80) ++k;
    if (k > j) out += common::lossy_utf8(text.substr(j, k - j));
    i = k;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Token marks: a polynomial hash modulo 2^61 - 1, rolled over every window of a mark's length.

constexpr std::uint64_t kModulus = (1ull << 61) - 1;
constexpr std::uint64_t kBase = 1'000'003;

__extension__ typedef unsigned __int128 Wide;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const Wide p = static_cast<Wide>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kModulus) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kModulus) r -= kModulus;
  return r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  if (r >= kModulus) r -= kModulus;
  return r;
}

std::uint64_t rolling_hash(std::string_view s) {
  std::uint64_t h = 0;
  for (unsigned char c : s) h = add_mod(mul_mod(h, kBase), c + 1u);
  return h;
}

std::string mark_digest(std::string_view salt, std::string_view token) {
  common::Sha256 digest;
  digest.update(salt);
  digest.update(token);
  return digest.finish_hex();
}

// The rolling step keeps its value below 2^62 without comparing (folding the high bits down,
// as 2^61 = 1 modulo the modulus), and brings it to its least form only to compare it: a test
// per byte instead of one per operation.
std::uint64_t fold(Wide p) {
  const std::uint64_t r = static_cast<std::uint64_t>(p & kModulus) + static_cast<std::uint64_t>(p >> 61);
  return (r & kModulus) + (r >> 61);
}

std::uint64_t least(std::uint64_t h) {
  h = (h & kModulus) + (h >> 61);
  return h >= kModulus ? h - kModulus : h;
}

template <class Accept>
void find_marks(std::string_view subject, const std::vector<TokenMark>& marks, const Accept& accept,
                std::vector<Range>& out) {
  std::vector<std::uint32_t> lengths;
  for (const auto& m : marks) lengths.push_back(m.length);
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  for (const std::uint32_t n : lengths) {
    if (n == 0 || n > subject.size()) continue;
    std::uint64_t top = 1;  // kBase^(n-1)
    for (std::uint32_t k = 1; k < n; ++k) top = mul_mod(top, kBase);
    std::vector<std::uint64_t> fingerprints;
    for (const auto& m : marks) {
      if (m.length == n) fingerprints.push_back(m.rolling);
    }
    std::sort(fingerprints.begin(), fingerprints.end());
    const bool one = fingerprints.size() == 1;
    std::uint64_t h = rolling_hash(subject.substr(0, n));
    for (std::size_t at = 0;; ++at) {
      const std::uint64_t value = least(h);
      if (one ? value == fingerprints[0]
              : std::binary_search(fingerprints.begin(), fingerprints.end(), value)) {
        for (const auto& m : marks) {
          if (m.length == n && m.rolling == value && accept(at, at + n) &&
              mark_digest(m.salt, subject.substr(at, n)) == m.digest) {
            out.push_back({at, at + n});
            break;
          }
        }
      }
      if (at + n >= subject.size()) break;
      const auto gone = static_cast<unsigned char>(subject[at]) + 1u;
      const auto next = static_cast<unsigned char>(subject[at + n]) + 1u;
      // h - top * gone, kept above zero by adding four times the modulus (more than the
      // folded product), then times the base and the next byte in.
      const std::uint64_t taken = fold(static_cast<Wide>(top) * gone);
      h = fold(static_cast<Wide>(h + 4 * kModulus - taken) * kBase + next);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Patterns.

// The patterns a step replaces with a placeholder keep what stands before their \K (a header's
// scheme, a home's folders) and hide the rest of the match.
struct RedactPatterns {
  // An address's domain, from just after its at-sign; percent-encoded or escaped letters too,
  // up to the next at-sign of any spelling.
  Regex email_domain = Regex::fixed(
      R"re(\G(?:[\p{L}\p{N}\p{M}.-]|%(?!(?:25)*40)[0-9A-Fa-f]{2}|\\++(?:u(?!0040)[0-9A-Fa-f]{4}|x(?!40)[0-9A-Fa-f]{2}))+\.(?:[\p{L}\p{M}]|%[89A-Fa-f][0-9A-Fa-f]){2,})re");
  Regex local_letter = Regex::fixed(R"re(\G[\p{L}\p{N}\p{M}])re");
  // The token may be on the next line only where that line is indented (a wrapped line), and
  // a word a ':' follows is a key: "bearer\nAuthorization: Basic …" keeps its key for the key step.
  Regex bearer =
      Regex::fixed(R"re((?i)\bBearer(?:\h+|\h*\R\h+)\K[A-Za-z0-9._~+/=-]++(?!:))re");
  // A drive's user folder, also under Wine's Z: (the Unix home there) and with the separators
  // percent-encoded; Windows ignores letter case, so the pattern does too. A name holds no
  // character Windows forbids in one, so it ends before the next path's drive.
  Regex windows_folder = Regex::fixed(
      R"re((?i)[A-Z](?::|%3A)(?:[\\/]|%2F|%5C)++(?:Users|Documents and Settings|home|var(?:[\\/]|%2F|%5C)++home)(?:[\\/]|%2F|%5C)++\K(?:(?!%2F|%5C|[A-Z](?::|%3A))[^\\/"'\r\n:*?|])++)re");
  // The same folders of a Windows drive seen from WSL or Cygwin.
  Regex mounted_folder = Regex::fixed(
      R"re((?i)(?:(?<![\w.\-\\/%])|(?<=%3A))(?:[\\/]|%2F|%5C)++(?:mnt|cygdrive)(?:[\\/]|%2F|%5C)++[A-Z](?:[\\/]|%2F|%5C)++(?:Users|Documents and Settings)(?:[\\/]|%2F|%5C)++\K(?:(?!%2F|%5C|[A-Z](?::|%3A))[^\\/"'\r\n:*?|])++)re");
  // Unix homes: Linux, Fedora's atomic desktops (/var/home), macOS.
  Regex unix_home = Regex::fixed(
      R"re((?:(?<![\w.\-\\/%])|(?<=%3[Aa]))(?:[\\/]|%2[Ff]|%5[Cc])++(?:home|var(?:[\\/]|%2[Ff]|%5[Cc])++home|Users)(?:[\\/]|%2[Ff]|%5[Cc])++\K(?:(?!%2[Ff]|%5[Cc])[^\\/"'\s])++)re");
  Regex web_token = Regex::fixed(R"re(\GeyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re");
  Regex long_hex = Regex::fixed(R"re(\b[0-9A-Fa-f]{32,}\b)re");
};

const RedactPatterns& redact_patterns() {
  // Never destroyed, like the log parser's: a report may still be built while the process exits.
  static const RedactPatterns& compiled = *new RedactPatterns;
  return compiled;
}

// Appends `text` to `out` with every match of `pattern` replaced by `placeholder`, left to right;
// false when the engine gave up. Driven by hand with the thread's match block: a substitution
// call made a match block, and a zeroed copy of the text, every time.
template <class Accept>
bool replace_matches(const Regex& pattern, std::string_view text, std::string_view placeholder,
                     const Accept& accept, std::string& out) {
  std::size_t copied = 0;
  std::size_t from = 0;
  Regex::Span span;
  while (from <= text.size()) {
    const auto found = pattern.find(text, from, span);
    if (found == Regex::Found::Failed) return false;
    if (found == Regex::Found::None) break;
    if (span.end > span.begin && !accept(text, span)) {
      from = span.end;
      continue;
    }
    out.append(text.substr(copied, span.begin - copied));
    out += placeholder;
    copied = span.end;
    from = span.end;
    // None of the patterns matches nothing; were one to, the search goes on a character later.
    if (span.end == span.begin) {
      if (from == text.size()) break;
      ++from;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
  out.append(text.substr(copied));
  return true;
}

bool any_match(std::string_view, Regex::Span) { return true; }

// Every match of `pattern` that `accept(subject, span)` takes replaced by `placeholder`; a text
// it does not match goes back as it came, not copied. When the engine gives up, line by line,
// and a line it gives up on is withheld: nothing passes unsearched.
template <class Accept = decltype(&any_match)>
std::string hide_matches(const Regex& pattern, std::string owned, std::string_view placeholder,
                         const Accept& accept = &any_match) {
  const std::string_view text = owned;
  Regex::Span span;
  const auto first = pattern.find(text, 0, span);
  if (first == Regex::Found::None) return owned;
  std::string out;
  if (first == Regex::Found::Match) {
    out.reserve(text.size());
    if (replace_matches(pattern, text, placeholder, accept, out)) return out;
    out.clear();
  }
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t before = out.size();
    if (!replace_matches(pattern, text.substr(begin, end - begin), placeholder, accept, out)) {
      out.resize(before);
      out += kWithheldLine;
    }
    if (end == text.size()) break;
    out.push_back('\n');
    begin = end + 1;
  }
  return out;
}

// ASCII alone, whatever the C library's locale: in a single-byte locale isalnum takes the bytes
// of a non-ASCII letter for letters, and the address after them escaped the pattern.
bool is_ascii_local_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '%' || c == '+' || c == '-';
}

// Start of the character that ends just before `at`.
std::size_t previous_char(std::string_view text, std::size_t at) {
  std::size_t p = at - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return p;
}

std::size_t backslashes_at(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && text[at + n] == '\\') ++n;
  return n;
}

// The bytes that may begin an at-sign, by table: find_first_of looks each byte up in a string.
constexpr std::array<bool, 256> kAtSignStarts = [] {
  std::array<bool, 256> starts{};
  for (const unsigned char c : {'@', '%', '\\', '&'}) starts[c] = true;
  return starts;
}();

std::size_t next_at_sign_start(std::string_view text, std::size_t from) {
  for (; from < text.size(); ++from) {
    if (kAtSignStarts[static_cast<unsigned char>(text[from])]) return from;
  }
  return std::string_view::npos;
}

// Length of the at-sign spelled at `at`: '@' itself, percent-encoded (also twice over), a JSON or
// Python escape (also escaped again) or an HTML character reference; 0 when there is none.
// `skip` is how far the search for the next one may go on from `at` when there is none.
std::size_t at_sign_length(std::string_view text, std::size_t at, std::size_t& skip) {
  skip = 1;
  const auto rest = text.substr(at);
  const auto pair_at = [&](std::size_t k, char a, char b) {
    return k + 1 < rest.size() && rest[k] == a && rest[k + 1] == b;
  };
  switch (text[at]) {
    case '@':
      return 1;
    case '%': {
      std::size_t n = 1;
      while (pair_at(n, '2', '5')) n += 2;
      return pair_at(n, '4', '0') ? n + 2 : 0;
    }
    case '\\': {
      // A run of backslashes is looked at once, from its first.
      const std::size_t n = backslashes_at(text, at);
      skip = n;
      if (rest.substr(n, 5) == "u0040") return n + 5;
      if (rest.substr(n, 3) == "x40") return n + 3;
      return 0;
    }
    case '&':
      if (rest.starts_with("&#64;")) return 5;
      if (rest.size() >= 6 && (rest[2] == 'x' || rest[2] == 'X') && rest.starts_with("&#") &&
          rest.substr(3, 3) == "40;") {
        return 6;
      }
      return 0;
    default:
      return 0;
  }
}

// An escaped character (\u00f6, \\x41) whose letters begin at `at`.
bool escape_body_at(std::string_view text, std::size_t at) {
  const auto hex = [&](std::size_t from, std::size_t n) {
    if (from + n > text.size()) return false;
    for (std::size_t k = from; k < from + n; ++k) {
      if (hex_value(text[k]) < 0) return false;
    }
    return true;
  };
  return at < text.size() &&
         ((text[at] == 'u' && hex(at + 1, 4)) || (text[at] == 'x' && hex(at + 1, 2)));
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a domain may begin at `from`: the bytes its pattern takes, up to the next at-sign,
// hold a dot with the start of a top-level name after it. Most at-signs of a log have none, and
// are let go without starting the pattern.
bool may_hold_domain(std::string_view text, std::size_t from) {
  const auto tld_byte = [](unsigned char c) { return is_ascii_letter(c) || c >= 0x80 || c == '%'; };
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      if (i + 1 < text.size() && tld_byte(static_cast<unsigned char>(text[i + 1])) &&
          (!is_ascii_letter(static_cast<unsigned char>(text[i + 1])) ||
           (i + 2 < text.size() && tld_byte(static_cast<unsigned char>(text[i + 2]))))) {
        return true;
      }
      continue;
    }
    if (c == '%' || c == '\\') {
      std::size_t skip = 1;
      if (at_sign_length(text, i, skip) > 0) return false;
      continue;
    }
    if (!(c >= 0x80 || is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return false;
}

// The e-mail step, driven from each at-sign: a plain left-to-right search would rescan a long
// run of name characters from every start position. The leftmost match for an at-sign can only
// begin where the run of name characters before it begins, so the run is found by hand and one
// anchored attempt per at-sign finds the domain. Letters of any script count, so an
// international address goes too, and so does one percent-encoded or escaped.
std::string redact_emails(std::string owned) {
  const std::string_view text = owned;
  const auto& p = redact_patterns();
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`
  // A name does not reach back over an at-sign: not over an '@' (none is a name character), and
  // an encoded one's not over the one before it, of any spelling. So every byte is looked at by
  // one backward search of each kind, and the domain's search (which stops at an encoded
  // at-sign, as at an '@') by one attempt.
  std::size_t after_plain = 0;
  std::size_t after_any = 0;
  std::size_t at = next_at_sign_start(text, 0);
  while (at != std::string_view::npos) {
    std::size_t skip = 1;
    const std::size_t sign = at_sign_length(text, at, skip);
    if (sign == 0) {
      at = next_at_sign_start(text, at + skip);
      continue;
    }
    const std::size_t floor = std::max(copied, text[at] == '@' ? after_plain : after_any);
    after_any = at + sign;
    if (text[at] == '@') after_plain = at + 1;
    std::size_t begin = at;
    while (begin > floor) {
      // A login or token hidden inside the address is part of it: the rest goes with it.
      const auto before = text.substr(floor, begin - floor);
      if (before.ends_with("<login>") || before.ends_with("<token>")) {
        begin -= 7;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(text[begin - 1]);
      if (c == '\\') {
        // An escaped letter of the name ("j\u00f6rg"): its backslashes go with it.
        if (begin == at || !escape_body_at(text, begin)) break;
        while (begin > floor && text[begin - 1] == '\\') --begin;
        continue;
      }
      if (c < 0x80) {
        if (!is_ascii_local_char(static_cast<char>(c))) break;
        --begin;
        continue;
      }
      const std::size_t start = previous_char(text, begin);
      Regex::Span span;
      if (start < floor || p.local_letter.find(text, start, span) != Regex::Found::Match) {
        break;
      }
      begin = start;
    }
    if (begin < at && may_hold_domain(text, at + sign)) {
      Regex::Span span;
      const auto found = p.email_domain.find(text, at + sign, span);
      if (found != Regex::Found::None) {
        // An attempt the engine gave up on hides the rest of the line.
        if (found == Regex::Found::Failed) {
          span.end = text.find('\n', at);
          if (span.end == std::string_view::npos) span.end = text.size();
        }
        out.append(text.substr(copied, begin - copied));
        out += "<email>";
        copied = span.end;
        at = next_at_sign_start(text, copied);
        continue;
      }
    }
    at = next_at_sign_start(text, at + skip);
  }
  // Nothing hidden: the text goes back as it came, not copied.
  if (copied == 0) return owned;
  out.append(text.substr(copied));
  return out;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Web tokens, from each "eyJ": a failed attempt fails for every later start in the same run of
// token characters (they reach the same dots), so the search goes on after that run.
std::string redact_web_tokens(std::string owned) {
  const std::string_view text = owned;
  const auto& p = redact_patterns();
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (std::size_t at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", from)) {
    Regex::Span span;
    const auto found = p.web_token.find(text, at, span);
    if (found == Regex::Found::Match) {
      out.append(text.substr(copied, at - copied));
      out += "<token>";
      copied = from = span.end;
      continue;
    }
    from = at + 3;
    while (from < text.size() && is_token_char(text[from])) ++from;
  }
  // Nothing hidden: the text goes back as it came, not copied.
  if (copied == 0) return owned;
  out.append(text.substr(copied));
  return out;
}

// User and password in a URL (scheme://user:password@host), from each "://".
std::string redact_url_credentials(std::string owned) {
  const std::string_view text = owned;
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", from)) {
    from = at + 3;
    if (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
    std::size_t end = from;
    std::optional<std::size_t> last_at;
    std::optional<std::size_t> colon;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
          c == '"' || c == '\'' || c == '\\') {
        break;
      }
      if (c == '@') last_at = end;
      if (c == ':' && !last_at && !colon) colon = end;
      ++end;
    }
    if (!last_at || *last_at == from) continue;
    out.append(text.substr(copied, from - copied));
    out += colon ? "<user>:<secret>" : "<user>";
    copied = *last_at;
    from = *last_at + 1;
  }
  // Nothing hidden: the text goes back as it came, not copied.
  if (copied == 0) return owned;
  out.append(text.substr(copied));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Keys and their values: password=…, "token": "…", --password …, Authorization: Basic …

enum class KeyKind { None, Plain, Strong, Auth, Cookie };

// Names that hold a secret wherever they occur in a key, and words that do as a whole part of
// one (parts are split at '_', '-' and '.': "X-Api-Key", "db_pass"; "monkey" and "passed" are
// not keys).
constexpr std::array<std::string_view, 9> kSecretNames = {
    "password", "passwd", "passphrase", "secret", "token", "apikey", "sessionid", "sessid", "csrf"};
constexpr std::array<std::string_view, 9> kSecretParts = {
    "pwd", "pass", "key", "auth", "session", "sid", "cookie", "credential", "credentials"};

// Every key word has three letters in a row: a name without them ("a.b", "p.p.p") is none, and
// is let go without the lowering and searching below.
bool has_three_letters(std::string_view name) {
  std::size_t run = 0;
  for (const char c : name) {
    run = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? run + 1 : 0;
    if (run == 3) return true;
  }
  return false;
}

// A name in lower case: on the stack when it is short, as nearly every name is (a new string
// for each name of a text was a good part of the key step's time).
class LowerName {
 public:
  explicit LowerName(std::string_view name) {
    char* out = small_;
    if (name.size() > sizeof small_) {
      large_.resize(name.size());
      out = large_.data();
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    view_ = std::string_view(out, name.size());
  }
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;
  std::string_view view() const { return view_; }

 private:
  char small_[64];
  std::string large_;
  std::string_view view_;
};

KeyKind key_kind(std::string_view name) {
  if (!has_three_letters(name)) return KeyKind::None;
  // Python's exception names (KeyError, TokenError) head a message, not a secret.
  for (std::string_view tail : {"Error", "Exception", "Warning"}) {
    if (name.ends_with(tail)) return KeyKind::None;
  }
  const LowerName lower(name);
  const std::string_view l = lower.view();
  if (l.ends_with("authorization") || l.ends_with("authentication")) return KeyKind::Auth;
  if (l.ends_with("cookie") || l.ends_with("cookie2")) return KeyKind::Cookie;
  KeyKind kind = KeyKind::None;
  for (auto secret : kSecretNames) {
    if (l.find(secret) != std::string_view::npos) {
      kind = KeyKind::Strong;
      break;
    }
  }
  // The parts: the first that is a secret word decides, unless a name did; the last that is
  // not empty may make it an authorization.
  std::size_t begin = 0;
  while (kind == KeyKind::None && begin <= l.size()) {
    std::size_t end = l.find_first_of("_-.", begin);
    if (end == std::string_view::npos) end = l.size();
    const auto part = l.substr(begin, end - begin);
    if (std::find(kSecretParts.begin(), kSecretParts.end(), part) != kSecretParts.end()) {
      kind = part == "pwd" ? KeyKind::Strong : KeyKind::Plain;
    }
    begin = end + 1;
  }
  const std::size_t last_end = l.find_last_not_of("_-.");
  if (last_end != std::string_view::npos) {
    const std::size_t sep = l.find_last_of("_-.", last_end);
    const std::size_t last_begin = sep == std::string_view::npos ? 0 : sep + 1;
    if (l.substr(last_begin, last_end + 1 - last_begin) == "auth") return KeyKind::Auth;
  }
  return kind;
}

constexpr std::array<std::string_view, 8> kPlaceholders = {
    "<secret>", "<token>", "<login>", "<email>", "<user>", "<hex>", "<user>:<secret>", "<redacted>"};

bool is_placeholder(std::string_view text) {
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), text) != kPlaceholders.end();
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// Whether a quote after `count` backslashes closes a value opened by a quote after `opening`
// backslashes: in a string escaped L times a quote of that level has 2^L - 1 backslashes before
// it, and one inside the value has 2^(L+1) - 1.
bool closes(std::size_t count, std::size_t opening) {
  std::size_t level = 0;
  while (level < 16 && ((std::size_t{2} << level) - 1) <= opening) ++level;
  const std::size_t period = std::size_t{2} << level;
  return count % period == (std::size_t{1} << level) - 1;
}

bool percent_stop(std::string_view text, std::size_t at) {
  if (text[at] != '%') return false;
  const int b = hex_byte(text, at + 1);
  return b == '&' || b == ' ' || b == ',' || b == ';' || b == '"' || b == '\'';
}

bool line_end(char c) { return c == '\n' || c == '\r'; }

struct Masked {
  std::size_t begin;
  std::size_t end;
  std::string_view placeholder;
  bool rescan = false;  // the value begins with a key: its own pair may follow inside and after it
};

// What follows the key that ends at `at`: the value's range, or nothing when no separator and
// value follow. `next` is where the scan goes on.
// A value after a blank alone ("password hunter2") only follows a key that ends in one of
// these: "secrets here" and "tokens left" are words, not keys.
bool ends_in_secret_name(std::string_view name) {
  // The longest tail is "passphrase".
  const LowerName lower(name.substr(name.size() - std::min<std::size_t>(name.size(), 10)));
  const std::string_view l = lower.view();
  for (std::string_view tail : {"password", "passwd", "passphrase", "pwd", "secret", "token"}) {
    if (l.ends_with(tail)) return true;
  }
  return false;
}

// `enough`: the caller needs to know only whether a value runs on past there; the scan stops a
// character after it (and never before a placeholder's length), so that asking costs no more
// than the key, and a value whose scan was cut short counts as one.
std::optional<Masked> value_after_key(std::string_view text, std::size_t at, KeyKind kind,
                                      std::string_view name, bool flag, std::size_t& next,
                                      std::size_t enough = std::string_view::npos) {
  const std::size_t n = text.size();
  std::size_t pos = at;
  // The key's closing quote: "password": / 'password': / \"password\":
  if (const std::size_t k = backslashes_at(text, pos); pos + k < n && is_quote(text[pos + k])) {
    pos += k + 1;
  }
  const std::size_t before_blanks = pos;
  while (pos < n && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  const bool blank = pos > before_blanks;
  bool percent = false;
  bool header = false;  // "Name: value", a value that runs to the end of the line
  if (pos < n && text[pos] == '=' && !(pos + 1 < n && text[pos + 1] == '=')) {
    pos += (pos + 1 < n && text[pos + 1] == '>') ? 2 : 1;
  } else if (pos < n && text[pos] == ':' && !(pos + 1 < n && (text[pos + 1] == ':' || text[pos + 1] == '/'))) {
    ++pos;
    header = true;
  } else if (pos + 2 < n && text[pos] == '%' && text[pos + 1] == '3' &&
             (text[pos + 2] == 'D' || text[pos + 2] == 'd')) {
    pos += 3;
    percent = true;
  } else if (blank && (flag || (kind == KeyKind::Strong && ends_in_secret_name(name)))) {
    // "password hunter2", "--password hunter2"
  } else {
    return std::nullopt;
  }
  const std::size_t before_value = pos;
  while (pos < n && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos >= n || line_end(text[pos])) return std::nullopt;
  // After a blank, a flag ("--password --fast") or another key with its separator
  // ("token: sid=…") is the next pair, not this one's value: the scan goes on there.
  if ((blank || pos > before_value) && (kind == KeyKind::Plain || kind == KeyKind::Strong)) {
    if (text[pos] == '-') return std::nullopt;
    std::size_t word = pos;
    while (word < n && is_name_char(text[word])) ++word;
    if (word > pos && key_kind(text.substr(pos, word - pos)) != KeyKind::None) {
      std::size_t after = word;
      if (const std::size_t k = backslashes_at(text, after); after + k < n && is_quote(text[after + k])) {
        after += k + 1;
      }
      while (after < n && (text[after] == ' ' || text[after] == '\t')) ++after;
      if (after < n && (text[after] == '=' || text[after] == ':' ||
                        (text[after] == '%' && after + 2 < n && text[after + 1] == '3' &&
                         (text[after + 2] == 'D' || text[after + 2] == 'd')))) {
        return std::nullopt;
      }
    }
  }

  std::size_t begin = pos;
  std::size_t end = pos;
  const std::size_t k = backslashes_at(text, pos);
  std::size_t stop = n;  // where the scan of the value ends at the latest
  if (enough < n) {
    constexpr std::size_t kLongestPlaceholder = 16;
    stop = std::min(n, std::max(enough + 1, pos + k + 1 + kLongestPlaceholder));
  }
  if (pos + k < n && is_quote(text[pos + k])) {
    const char quote = text[pos + k];
    begin = end = pos + k + 1;
    std::size_t run = 0;  // backslashes just before `end`
    while (end < stop && !line_end(text[end])) {
      if (text[end] == quote && closes(run, k)) break;
      run = text[end] == '\\' ? run + 1 : 0;
      ++end;
    }
    // The backslashes before the closing quote belong to it, as many as the opening quote has
    // at most: a quote that closes after fewer leaves the value's last character whole.
    std::size_t value_end = end;
    if (end < n && text[end] == quote) value_end = end - std::min(run, k);
    next = end < n && text[end] == quote ? end + 1 : end;
    end = std::max(begin, value_end);
  } else if ((kind == KeyKind::Auth || kind == KeyKind::Cookie) && (header || blank)) {
    end = pos;
    while (end < stop && !line_end(text[end])) ++end;
    next = end;
  } else {
    while (end < stop) {
      const char c = text[end];
      if (c == ' ' || c == '\t' || line_end(c) || c == '"' || c == '\'' || c == '&' || c == ',' ||
          c == ';' || c == ')' || c == ']' || c == '}') {
        break;
      }
      if (c == '\\') {
        const std::size_t b = backslashes_at(text, end);
        if (end + b < n && is_quote(text[end + b])) break;
      }
      if (percent && percent_stop(text, end)) break;
      ++end;
    }
    next = end;
  }
  // A scan cut short runs on past `enough`: the value is there, whatever its end holds.
  if (stop < n && end == stop) return Masked{begin, end, "<secret>"};
  // A value that is itself a key ("password= access_token abc", "password= 'token'='abc'") is
  // hidden, and the scan goes on inside it, so that the pair it begins is hidden too.
  std::size_t word = begin;
  while (word < end && is_name_char(text[word])) ++word;
  const bool rescan = word > begin && key_kind(text.substr(begin, word - begin)) != KeyKind::None;
  if (kind == KeyKind::Auth) {
    // The scheme stays readable: "Basic <token>", "Digest <token>".
    std::size_t s = begin;
    while (s < end && std::isalpha(static_cast<unsigned char>(text[s]))) ++s;
    while (s < end && (std::isalnum(static_cast<unsigned char>(text[s])) || text[s] == '-')) ++s;
    std::size_t t = s;
    while (t < end && (text[t] == ' ' || text[t] == '\t')) ++t;
    if (s > begin && t > s && t < end) begin = t;
    if (end <= begin || is_placeholder(text.substr(begin, end - begin))) return std::nullopt;
    return Masked{begin, end, "<token>", rescan};
  }
  // A value hidden already ("token: <token>") stays as it is.
  if (end <= begin || is_placeholder(text.substr(begin, end - begin))) return std::nullopt;
  return Masked{begin, end, "<secret>", rescan};
}

// The run of name characters at `at` as a key: its name without the dashes and dots around it,
// and whether it is a command line flag ("--password").
struct KeyName {
  std::size_t begin;  // of the name
  std::size_t end;    // of the run
  std::string_view name;
  bool flag;
};

KeyName key_name_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_name_char(text[end])) ++end;
  std::size_t begin = at;
  while (begin < end && (text[begin] == '-' || text[begin] == '.')) ++begin;
  std::size_t name_end = end;
  while (name_end > begin && (text[name_end - 1] == '-' || text[name_end - 1] == '.')) --name_end;
  return {begin, end, text.substr(begin, name_end - begin), begin > at && text[at] == '-'};
}

// Whether the bearer step may hide `token`: not when it begins with a key whose value runs on
// past it ("bearer access_token%3DX", "bearer password X"). That is a pair: hidden as a token,
// its key would be gone and its value readable; the key step hides the value instead.
bool bearer_takes(std::string_view text, Regex::Span token) {
  const KeyName key = key_name_at(text, token.begin);
  if (key.name.empty()) return true;
  const KeyKind kind = key_kind(key.name);
  if (kind == KeyKind::None) return true;
  std::size_t next = key.end;
  const auto value = value_after_key(text, key.end, kind, key.name, key.flag, next, token.end);
  return !value || value->end <= token.end;
}

std::string redact_key_values(std::string owned) {
  const std::string_view text = owned;
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!is_name_char(text[i])) {
      ++i;
      continue;
    }
    const KeyName key = key_name_at(text, i);
    const std::size_t end = key.end;
    i = end;
    // A placeholder's own word ("<token>") is no key.
    if (key.begin > 0 && text[key.begin - 1] == '<' && end < n && text[end] == '>') continue;
    const KeyKind kind = key.name.empty() ? KeyKind::None : key_kind(key.name);
    if (kind == KeyKind::None) continue;
    std::size_t next = end;
    auto masked = value_after_key(text, end, kind, key.name, key.flag, next);
    if (!masked) continue;
    i = std::max(next, masked->end);
    // A pair inside a value hidden already only hides what goes beyond it.
    if (masked->end <= copied) continue;
    masked->begin = std::max(masked->begin, copied);
    out.append(text.substr(copied, masked->begin - copied));
    out += masked->placeholder;
    copied = masked->end;
    if (masked->rescan) i = masked->begin;
  }
  // Nothing hidden: the text goes back as it came, not copied.
  if (copied == 0) return owned;
  out.append(text.substr(copied));
  return out;
}

// The held secrets and the login, found in the same text and its views: a held secret wins
// where they overlap, so a secret that holds the login is hidden whole and a login that shares
// characters with a secret's occurrence is not cut into pieces that no longer match.
std::string hide_held_and_login(std::string text, const Redactor& redactor) {
  if (redactor.secrets.empty() && redactor.marks.empty() && !redactor.login) return text;
  const Views views(text);
  auto ranges =
      views.collect([&](std::string_view subject, const auto& accept, std::vector<Range>& out) {
        for (const auto& secret : redactor.secrets) find_literal(subject, secret, accept, out);
        if (!redactor.marks.empty()) find_marks(subject, redactor.marks, accept, out);
      });
  bool failed = false;
  if (redactor.login) {
    const Regex& login = *redactor.login;
    auto logins =
        views.collect([&](std::string_view subject, const auto& accept, std::vector<Range>& out) {
          std::size_t from = 0;
          Regex::Span span;
          while (from <= subject.size()) {
            const auto found = login.find(subject, from, span);
            if (found == Regex::Found::Failed) failed = true;
            if (found != Regex::Found::Match) break;
            if (accept(span.begin, span.end)) {
              out.push_back({span.begin, span.end});
              from = span.end > span.begin ? span.end : span.end + 1;
              continue;
            }
            // Not taken: the next match may begin inside this one, at a character's start.
            from = span.begin + 1;
            while (from < subject.size() &&
                   (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) {
              ++from;
            }
          }
        });
    for (auto& r : logins) r.login = true;
    ranges.insert(ranges.end(), logins.begin(), logins.end());
  }
  std::string out = ranges.empty() ? std::move(text) : replace_ranges(text, std::move(ranges));
  // The engine gave up somewhere: line by line, withholding what it cannot search.
  if (failed) out = hide_matches(*redactor.login, std::move(out), "<login>");
  return out;
}

}  // namespace redaction

TokenMark make_token_mark(std::string_view token) {
  TokenMark mark;
  mark.length = static_cast<std::uint32_t>(token.size());
  mark.rolling = redaction::rolling_hash(token);
  mark.salt = fmt::format("{:016x}{:016x}", platform::random_u64(), platform::random_u64());
  mark.digest = redaction::mark_digest(mark.salt, token);
  return mark;
}

common::Json token_mark_json(const TokenMark& mark) {
  return {{"digest", mark.digest}, {"length", mark.length}, {"rolling", mark.rolling},
          {"salt", mark.salt}};
}

std::optional<TokenMark> read_token_mark(const common::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto digest = value.find("digest");
  const auto length = value.find("length");
  const auto rolling = value.find("rolling");
  const auto salt = value.find("salt");
  if (digest == value.end() || length == value.end() || rolling == value.end() ||
      salt == value.end() || !digest->is_string() || !salt->is_string() ||
      !length->is_number_unsigned() || !rolling->is_number_unsigned()) {
    return std::nullopt;
  }
  TokenMark mark;
  mark.digest = digest->get<std::string>();
  mark.salt = salt->get<std::string>();
  const auto n = length->get<std::uint64_t>();
  if (n == 0 || n > 4096 || mark.digest.size() != 64) return std::nullopt;
  mark.length = static_cast<std::uint32_t>(n);
  mark.rolling = rolling->get<std::uint64_t>();
  return mark;
}

Redactor make_redactor(const std::optional<std::string>& saved_login,
                       std::vector<std::string> secrets, std::vector<TokenMark> marks) {
  Redactor redactor;
  for (auto& secret : secrets) {
    if (secret.size() >= kShortestSecret) redactor.secrets.push_back(common::lossy_utf8(secret));
  }
  // The longest first, so a secret that holds another is hidden whole.
  std::sort(redactor.secrets.begin(), redactor.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  redactor.secrets.erase(std::unique(redactor.secrets.begin(), redactor.secrets.end()),
                         redactor.secrets.end());
  for (auto& mark : marks) {
    if (mark.length >= kShortestSecret) redactor.marks.push_back(std::move(mark));
  }
  if (!saved_login) return redactor;
  const std::string login = common::lossy_utf8(common::trim(*saved_login));
  if (common::scalar_count(login) < 3) return redactor;
  redactor.login = Regex::compile("(?i)" + regex_escape(login));
  return redactor;
}

std::string replace_or_withhold(const Regex& pattern, std::string_view text,
                                std::string_view placeholder) {
  // The search trusts its subject to be valid UTF-8, as the report's text is made.
  return redaction::hide_matches(pattern, redaction::valid_utf8(text), placeholder);
}

namespace redaction {

// Whether `text` may hold a match of a pattern that needs one of `words` (lower case) in any
// letter case. Under Unicode case folding a letter beyond ASCII can stand for an ASCII one
// ("ſ" for "s"), so a text that has any such letter is searched.
bool may_hold_word(std::string_view text, std::initializer_list<std::string_view> words) {
  std::array<bool, 256> first{};
  for (const auto word : words) {
    first[static_cast<unsigned char>(word[0])] = true;
    first[static_cast<unsigned char>(word[0] - 'a' + 'A')] = true;
  }
  const auto folded_at = [&](std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = text[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[k]) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return true;
    if (!first[c]) continue;
    for (const auto word : words) {
      if (folded_at(i, word)) return true;
    }
  }
  return false;
}

// Whether `text` has a run of `n` hex digits.
bool has_hex_run(std::string_view text, std::size_t n) {
  std::size_t run = 0;
  for (const char c : text) {
    run = hex_value(c) >= 0 ? run + 1 : 0;
    if (run == n) return true;
  }
  return false;
}

}  // namespace redaction

std::string redact_log(const Redactor& redactor, std::string_view text) {
  const auto& p = redaction::redact_patterns();
  // The held secrets and the login first, before any pattern can cut one.
  std::string out = redaction::hide_held_and_login(redaction::valid_utf8(text), redactor);
  out = redaction::redact_url_credentials(std::move(out));
  // A pattern that cannot match the text is not started: most texts have no header or folder.
  if (redaction::may_hold_word(out, {"bearer"})) {
    out = redaction::hide_matches(p.bearer, std::move(out), "<token>", redaction::bearer_takes);
  }
  out = redaction::redact_key_values(std::move(out));
  out = redaction::redact_emails(std::move(out));
  if (redaction::may_hold_word(out, {"users", "home", "documents and settings"})) {
    out = redaction::hide_matches(p.windows_folder, std::move(out), "<user>");
    out = redaction::hide_matches(p.mounted_folder, std::move(out), "<user>");
    out = redaction::hide_matches(p.unix_home, std::move(out), "<user>");
  }
  out = redaction::redact_web_tokens(std::move(out));
  if (redaction::has_hex_run(out, 32)) {
    out = redaction::hide_matches(p.long_hex, std::move(out), "<hex>");
  }
  return out;
}

}  // namespace krvn::game
