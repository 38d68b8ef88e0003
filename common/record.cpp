/*
 * Turns JSON text into tokens, values and error messages. The parser moves one cursor, pos_,
 * forward over text_: next() starts a value, and after an array or object start the caller
 * alternates next_element() or next_key() with next() until the closing bracket is consumed.
 * Opening a bracket raises depth_ and closing it lowers it, so the two must stay paired. Failures
 * travel upwards as strings in Result, and reading stops at the first one. The free functions turn
 * tokens into typed numbers or word a refusal without a place, while one UTF-8 decoder serves
 * parsing, error texts and the cleaning of text to be written.
 */
#include "common/record.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace krvn::common::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// When valid is false, code is 0 and must not be used. The length is at least 1 either way, so a
// loop that advances by it always ends.
struct Utf8Step {
  bool valid;
  std::size_t length;  // of the sequence, or of the maximal invalid subpart
  char32_t code;
};

// Decodes the sequence at s[i] (i < s.size()), refusing overlong forms, surrogates and values
// beyond U+10FFFF.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {true, 1, b0};
  std::size_t need = 0;
  char32_t code = 0;
  // Range allowed for the next continuation byte. Only the first one after the lead byte can have
  // a narrower range, which is how the forms named above are refused without checking the finished
  // code.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    // E0 followed by less than A0 would encode a value below U+0800, which fits two bytes; ED
    // followed by more than 9F would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    // F0 followed by less than 90 would encode a value below U+10000; F4 followed by more than 8F
    // would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, the always overlong leads C0 and C1, and F5 to FF are each
    // invalid on their own.
    return {false, 1, 0};
  }
  for (std::size_t n = 1; n <= need; ++n) {
    if (i + n >= s.size()) return {false, n, 0};
    const auto b = static_cast<unsigned char>(s[i + n]);
    // The offending byte is left out of the length, so the caller examines it again as a new
    // start. For E2 82 41 this returns length 2, and the 41 is then decoded as "A".
    if (b < lo || b > hi) return {false, n, 0};
    lo = 0x80;
    hi = 0xBF;
    code = (code << 6) | (b & 0x3F);
  }
  return {true, need + 1, code};
}

// Expects a code point up to U+10FFFF that is no surrogate; escape() rules surrogates out before
// calling. U+20AC takes the three-byte branch: E0 | 2, 80 | 02 and 80 | 2C give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Line (from 1) and column (bytes, from 1) of the last of the first `end` bytes.
std::string place(std::string_view text, std::size_t end) {
  // A column of 0 is possible: it results when `end` is 0 or when the last byte counted is a line
  // feed, since that byte already moves to the next line. The scan restarts from the beginning of
  // the text, so it is meant for error paths only; `end` must not exceed the text size.
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// For a number std::from_chars found out of range: true when it is too large, false when it is
// too small to be anything but zero.
bool too_large(std::string_view n) {
  // Compares orders of magnitude instead of computing the value. For 1e400 the magnitude is 1 and
  // the exponent 400, so the sum is positive; for 0.001e-400 they are -2 and -400, so it is not.
  // The lexeme must already have passed the grammar checks in number().
  std::size_t i = n[0] == '-' ? 1 : 0;
  long long magnitude = 0;  // decimal place of the first significant digit
  bool significant = false;
  for (; i < n.size() && is_digit(n[i]); ++i) {
    significant = significant || n[i] != '0';
    // Leading zeros do not count, so the result is the number of digits before the point: 3 for
    // 123.
    if (significant) ++magnitude;
  }
  if (i < n.size() && n[i] == '.') {
    for (++i; i < n.size() && is_digit(n[i]); ++i) {
      if (significant) continue;
      significant = n[i] != '0';
      // Without a significant integer digit, each zero straight after the point lowers the place
      // by one: 0.5 gives 0 and 0.05 gives -1.
      if (!significant) --magnitude;
    }
  }
  long long exponent = 0;
  if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
    // Indexing past the 'e' without a bounds check relies on number() having required at least one
    // exponent digit.
    const bool minus = n[++i] == '-';
    if (n[i] == '-' || n[i] == '+') ++i;
    // The cap keeps an exponent of arbitrary length from overflowing the accumulator.
    for (; i < n.size(); ++i) exponent = std::min(exponent * 10 + (n[i] - '0'), 1'000'000'000LL);
    if (minus) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// Shortest text that reads back as `v`, without exponent and always with a decimal point.
std::string float_text(double v) {
  // Needs a finite value, because the text is split at its 'e', which infinities and NaN do not
  // have. The scientific form supplies the shortest digits, and the point is then placed by hand.
  std::array<char, 64> buf{};
  const auto end =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific).ptr;
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  // std::from_chars takes a minus sign but no plus sign, so a '+' has to be stepped over first.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const long point = exponent + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  // Three placements of the point: 1.5e-07 has digits "15" and point -6, giving 0.00000015; 1e+20
  // has point 21 and one digit, so 20 zeros and ".0" follow; 1.25e+01 has point 2 inside "125",
  // giving 12.5.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Rust-style debug form of a text, as serde-style messages show it.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    const char32_t c = step.code;
    // Validity has to be tested before the code: an invalid step carries code 0 and would
    // otherwise be shown as a NUL escape.
    if (!step.valid) {
      out += kReplacement;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      // The doubled braces are fmt's escape for literal ones, so the byte 1B is shown with its hex
      // digits in braces, as {1b} after the backslash and u.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += s.substr(i, step.length);
    }
    i += step.length;
  }
  return out + "\"";
}

}  // namespace

// Every syntax failure has to start here, because the flag tells parse_text that the message
// already names its place and must not get a second one. `at` is the index of the offending byte;
// adding 1 makes place() count that byte, and the clamp makes an error at the end of the text
// point to the last byte. In "5 x" the x has index 2 and is reported at column 3.
std::unexpected<std::string> Parser::syntax_error(std::string_view what, std::size_t at) {
  syntax_failed_ = true;
  return fail(std::string(what) + place(text_, std::min(at + 1, text_.size())));
}

// Counts the bytes consumed so far, so unlike syntax_error() it names the last byte read, not the
// one about to be read.
std::string Parser::location() const { return place(text_, pos_); }

void Parser::skip_space() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Leaves the cursor just past a scalar, or just past the opening bracket of an array or object.
// What follows is not checked here: "truex" yields true, and the x is refused by whichever call
// comes next.
Result<Token> Parser::next() {
  skip_space();
  if (pos_ == text_.size()) return syntax_error("EOF while parsing a value", pos_);
  Token t;
  const char c = text_[pos_];
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      t.kind = c == 'n' ? Kind::kNull : Kind::kBool;
      t.boolean = c == 't';
      auto done = literal(c == 'n' ? "null" : c == 't' ? "true" : "false");
      // An error passed up goes through fail(), not syntax_error(), since its place is already in
      // the text.
      if (!done) return fail(std::move(done.error()));
      return t;
    }
    case '"': {
      ++pos_;
      auto text = string_body();
      if (!text) return fail(std::move(text.error()));
      t.kind = Kind::kString;
      t.text = std::move(*text);
      return t;
    }
    case '[':
    case '{':
      // Counts the bracket being opened, so the 128th nested level is refused and at most 127 can
      // be open at once. This also bounds the recursion in skip() and build(), which go deeper
      // only after a bracket accepted here.
      if (++depth_ >= kMaxDepth) return syntax_error("recursion limit exceeded", pos_);
      ++pos_;
      t.kind = c == '[' ? Kind::kArray : Kind::kObject;
      return t;
    default:
      if (c == '-' || is_digit(c)) return number();
      return syntax_error("expected value", pos_);
  }
}

// Compares byte by byte so that the error points to the first wrong byte: "nulx" fails at column
// 4.
Result<void> Parser::literal(std::string_view word) {
  for (const char c : word) {
    if (pos_ == text_.size()) return syntax_error("EOF while parsing a value", pos_);
    if (text_[pos_] != c) return syntax_error("expected ident", pos_);
    ++pos_;
  }
  return {};
}

// Checks the JSON grammar by hand before converting, because std::from_chars stops quietly at the
// first character it cannot use and accepts forms such as leading zeros. The cursor must be on a
// minus sign or a digit.
Result<Token> Parser::number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digit = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
  auto digits = [&] {
    while (digit()) ++pos_;
  };
  if (!digit()) return syntax_error("invalid number", pos_);
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone before the point or exponent, so 0.5 passes and 05 does not.
    if (digit()) return syntax_error("invalid number", pos_);
  } else {
    digits();
  }
  const std::size_t integer_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (!digit()) return syntax_error("invalid number", pos_);
    digits();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) return syntax_error("invalid number", pos_);
    digits();
  }
  Token t;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    // The sign is skipped because the unsigned conversion does not accept one; the magnitude is
    // negated further down.
    const char* first = text_.data() + start + (negative ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, text_.data() + integer_end, magnitude);
    if (ec == std::errc() && !negative) {
      t.kind = Kind::kUnsigned;
      t.unsigned_value = magnitude;
      return t;
    }
    // -0 and integers beyond 64 bits are floating point numbers.
    if (ec == std::errc() && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      t.kind = Kind::kNegative;
      // Unsigned subtraction wraps without overflow, so even the magnitude 2^63 becomes the
      // smallest int64, which negating a signed value could not produce.
      t.negative_value = static_cast<std::int64_t>(0 - magnitude);
      return t;
    }
  }
  const std::string_view lexeme = text_.substr(start, pos_ - start);
  t.kind = Kind::kFloat;
  const auto [end, ec] =
      std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), t.float_value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error reported at the number's first byte, whereas underflow is accepted as a
    // zero that keeps its sign: -1e-400 becomes -0.0.
    if (too_large(lexeme)) return syntax_error("number out of range", start);
    t.float_value = negative ? -0.0 : 0.0;
  }
  return t;
}

// Starts just after the opening quote and consumes the closing one. Raw bytes are validated and
// escapes cannot yield lone surrogates, so the returned text is valid UTF-8.
Result<std::string> Parser::string_body() {
  std::string out;
  for (;;) {
    std::size_t run = pos_;
    while (run < text_.size()) {
      // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and
      // pass for control characters.
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    // Plain ASCII is copied as one run; only quotes, backslashes, control characters and
    // multi-byte sequences leave the inner loop.
    out += text_.substr(pos_, run - pos_);
    pos_ = run;
    if (pos_ == text_.size()) return syntax_error("EOF while parsing a string", pos_);
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (auto done = escape(out); !done) return fail(std::move(done.error()));
      continue;
    }
    if (c < 0x20) {
      return syntax_error("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    }
    const Utf8Step step = utf8_step(text_, pos_);
    if (!step.valid) return syntax_error("invalid unicode code point", pos_);
    out += text_.substr(pos_, step.length);
    pos_ += step.length;
  }
}

// Starts just after the backslash and appends the decoded character to `out`.
Result<void> Parser::escape(std::string& out) {
  if (pos_ == text_.size()) return syntax_error("EOF while parsing a string", pos_);
  // The two tables run in parallel: the letter at index k in the first stands for the character at
  // index k in the second, so they must be changed together.
  constexpr std::string_view kNames = "\"\\/bfnrt";
  constexpr std::string_view kChars = "\"\\/\b\f\n\r\t";
  const char c = text_[pos_++];
  if (const auto k = kNames.find(c); k != std::string_view::npos) {
    out += kChars[k];
    return {};
  }
  if (c != 'u') return syntax_error("invalid escape", pos_ - 1);
  auto first = hex4();
  if (!first) return fail(std::move(first.error()));
  char32_t code = *first;
  // A low surrogate is valid only as the second half of a pair, so it cannot come first.
  if (code >= 0xDC00 && code <= 0xDFFF) {
    return syntax_error("lone leading surrogate in hex escape", pos_ - 1);
  }
  if (code >= 0xD800 && code <= 0xDBFF) {
    for (const char c : {'\\', 'u'}) {
      if (pos_ == text_.size()) return syntax_error("EOF while parsing a string", pos_);
      if (text_[pos_] != c) return syntax_error("unexpected end of hex escape", pos_);
      ++pos_;
    }
    auto second = hex4();
    if (!second) return fail(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return syntax_error("lone leading surrogate in hex escape", pos_ - 1);
    }
    // Each half carries 10 bits above the base 0x10000. For D83D and DE00 that is 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, code);
  return {};
}

Result<char32_t> Parser::hex4() {
  char32_t code = 0;
  // The cursor advances with the digit count, so a failure leaves it on the bad digit and success
  // leaves it just past the fourth. Callers rely on that when they report pos_ - 1.
  for (int n = 0; n < 4; ++n, ++pos_) {
    if (pos_ == text_.size()) return syntax_error("EOF while parsing a string", pos_);
    const char c = text_[pos_];
    int v = 0;
    if (is_digit(c))
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return syntax_error("invalid escape", pos_);
    code = code * 16 + static_cast<char32_t>(v);
  }
  return code;
}

// Pass true for `first` only on the first call after the opening bracket, where no comma may be
// required. A result of true consumes nothing of the element itself. A list that opens with a
// comma passes here and fails in next() as "expected value".
Result<bool> Parser::next_element(bool first) {
  skip_space();
  if (pos_ == text_.size()) return syntax_error("EOF while parsing a list", pos_);
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) return true;
  if (text_[pos_] != ',') return syntax_error("expected `,` or `]`", pos_);
  ++pos_;
  skip_space();
  if (pos_ == text_.size()) return syntax_error("EOF while parsing a value", pos_);
  // Checked here because otherwise next() would meet the bracket and report the less helpful
  // "expected value".
  if (text_[pos_] == ']') return syntax_error("trailing comma", pos_);
  return true;
}

// The caller must read the member's value with next() before asking for another key. Repeated keys
// are not noticed here; each caller decides whether to refuse or overwrite them.
Result<std::optional<std::string>> Parser::next_key(bool first) {
  skip_space();
  if (pos_ == text_.size()) return syntax_error("EOF while parsing an object", pos_);
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (!first) {
    if (text_[pos_] != ',') return syntax_error("expected `,` or `}`", pos_);
    ++pos_;
    skip_space();
    if (pos_ == text_.size()) return syntax_error("EOF while parsing a value", pos_);
    if (text_[pos_] == '}') return syntax_error("trailing comma", pos_);
  }
  if (text_[pos_] != '"') return syntax_error("key must be a string", pos_);
  ++pos_;
  auto key = string_body();
  if (!key) return fail(std::move(key.error()));
  skip_space();
  if (pos_ == text_.size()) return syntax_error("EOF while parsing an object", pos_);
  if (text_[pos_] != ':') return syntax_error("expected `:`", pos_);
  ++pos_;
  return std::move(*key);
}

// Used by read_elements once every field has its element, so anything but the closing bracket is
// an error.
Result<void> Parser::end_array() {
  skip_space();
  if (pos_ == text_.size()) return syntax_error("EOF while parsing a list", pos_);
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  // Steps over the comma only to choose the message: a bracket behind it means a trailing comma,
  // while a further element is reported at its own first byte.
  if (text_[pos_] == ',') {
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') return syntax_error("trailing comma", pos_);
  }
  return syntax_error("trailing characters", pos_);
}

// Goes through the same calls as real reading, so a dropped value must still be well formed.
// Duplicate keys inside it are not refused. A scalar needs no work, as next() has read it whole.
Result<void> Parser::skip(Token&& start) {
  if (start.kind == Kind::kArray) {
    for (bool first = true;; first = false) {
      auto more = next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      auto t = next();
      if (!t) return fail(std::move(t.error()));
      if (auto done = skip(std::move(*t)); !done) return done;
    }
  }
  if (start.kind == Kind::kObject) {
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key) return fail(std::move(key.error()));
      if (!*key) return {};
      auto t = next();
      if (!t) return fail(std::move(t.error()));
      if (auto done = skip(std::move(*t)); !done) return done;
    }
  }
  return {};
}

template <class J>
Result<J> Parser::build(Token&& start) {
  // Values are built with parentheses because nlohmann can take braces as an initialiser list and
  // make an array. Unsigned, negative and floating numbers keep separate types, so dumping and
  // parsing again, as from_json does, preserves exact integers.
  switch (start.kind) {
    case Kind::kNull:
      return J(nullptr);
    case Kind::kBool:
      return J(start.boolean);
    case Kind::kUnsigned:
      return J(start.unsigned_value);
    case Kind::kNegative:
      return J(start.negative_value);
    case Kind::kFloat:
      return J(start.float_value);
    case Kind::kString:
      return J(std::move(start.text));
    case Kind::kArray: {
      J out = J::array();
      for (bool first = true;; first = false) {
        auto more = next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return out;
        auto t = next();
        if (!t) return fail(std::move(t.error()));
        auto item = build<J>(std::move(*t));
        if (!item) return item;
        out.push_back(std::move(*item));
      }
    }
    case Kind::kObject: {
      J out = J::object();
      for (bool first = true;; first = false) {
        auto key = next_key(first);
        if (!key) return fail(std::move(key.error()));
        if (!*key) return out;
        auto t = next();
        if (!t) return fail(std::move(t.error()));
        auto item = build<J>(std::move(*t));
        if (!item) return item;
        out[std::move(**key)] = std::move(*item);  // a repeated key: last wins
      }
    }
  }
  return J();
}

// build() is defined only in this source file, so these two plain methods are how the templates in
// the header reach it for either JSON type.
Result<Json> Parser::read_json(Token&& start) { return build<Json>(std::move(start)); }

Result<OrderedJson> Parser::read_ordered_json(Token&& start) {
  return build<OrderedJson>(std::move(start));
}

Result<void> Parser::finish() {
  skip_space();
  if (pos_ != text_.size()) return syntax_error("trailing characters", pos_);
  return {};
}

// An array or object is named without its contents, since its token covers only the opening
// bracket. Floats always show a point, so 1e3 reads as `1000.0` and cannot be mistaken for an
// integer.
std::string describe(const Token& t) {
  switch (t.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return t.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned:
      return fmt::format("integer `{}`", t.unsigned_value);
    case Kind::kNegative:
      return fmt::format("integer `{}`", t.negative_value);
    case Kind::kFloat:
      return "floating point `" + float_text(t.float_value) + "`";
    case Kind::kString:
      return "string " + debug_quoted(t.text);
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return {};
}

// For a value of the wrong JSON kind; invalid_value() is for an integer outside the target's
// range.
std::string invalid_type(const Token& t, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(t), expected);
}

std::string invalid_value(const Token& t, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(t), expected);
}

// `given` is the number of elements found, and `fields` counts all fields of the record, optional
// ones included. `record` is expected to carry its "struct " prefix already.
std::string invalid_length(std::size_t given, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} with {} element{}", given, record, fields,
                     fields == 1 ? "" : "s");
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// With max 255, 300 and -1 are both invalid values, while 1.0 is an invalid type, because a
// fraction or exponent makes the token a float even when the number is whole.
Result<std::uint64_t> read_unsigned(const Token& t, std::uint64_t max, std::string_view name) {
  if (t.kind == Kind::kUnsigned && t.unsigned_value <= max) return t.unsigned_value;
  if (t.kind == Kind::kUnsigned || t.kind == Kind::kNegative) return fail(invalid_value(t, name));
  return fail(invalid_type(t, name));
}

Result<std::int64_t> read_signed(const Token& t, std::int64_t min, std::int64_t max,
                                 std::string_view name) {
  if (t.kind == Kind::kUnsigned) {
    // Compared as unsigned, so that a value above the int64 range cannot wrap to a negative and
    // slip through. This requires `max` not to be negative.
    if (t.unsigned_value <= static_cast<std::uint64_t>(max)) {
      return static_cast<std::int64_t>(t.unsigned_value);
    }
    return fail(invalid_value(t, name));
  }
  if (t.kind == Kind::kNegative) {
    if (t.negative_value >= min) return t.negative_value;
    return fail(invalid_value(t, name));
  }
  return fail(invalid_type(t, name));
}

// Integers are accepted too, but beyond 2^53 in magnitude they may be rounded: 9007199254740993
// becomes 9007199254740992.
Result<double> read_double(const Token& t) {
  switch (t.kind) {
    case Kind::kUnsigned:
      return static_cast<double>(t.unsigned_value);
    case Kind::kNegative:
      return static_cast<double>(t.negative_value);
    case Kind::kFloat:
      return t.float_value;
    default:
      return fail(invalid_type(t, "f64"));
  }
}

// Valid text comes back unchanged. The result can outgrow the reserved size, since one bad byte
// becomes three: "a", FF, "b" turns into five bytes.
std::string sanitized_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    out += step.valid ? s.substr(i, step.length) : kReplacement;
    i += step.length;
  }
  return out;
}

}  // namespace krvn::common::detail

// These supply the definitions that the extern declarations at the end of the header promise;
// without them, units using these types would fail to link. They stand outside the namespace
// because the macro spells out qualified names.
KRVN_RECORD_INSTANTIATE(bool);
KRVN_RECORD_INSTANTIATE(std::uint64_t);
KRVN_RECORD_INSTANTIATE(std::string);
KRVN_RECORD_INSTANTIATE(krvn::common::Json);
