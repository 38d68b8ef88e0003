// Templates behind common/record.hpp; include that header, not this one.
//
// Reading pulls tokens from `detail::Parser` (non-template, record.cpp) and walks the field
// table of `Record<T>` with std::apply, so every record shares one reader and one writer.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <utility>

namespace krvn::common::detail {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string error) {
  return std::unexpected(std::move(error));
}

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kUnsigned,  // integer >= 0 that fits 64 bits
  kNegative,  // integer < 0 that fits 64 bits
  kFloat,     // fraction, exponent, -0 or an integer beyond 64 bits
  kString,
  kArray,
  kObject,
};

// The start of one value: a scalar is read whole, an array or object only up to its bracket.
struct Token {
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::string text;
};

// Pull parser over UTF-8 JSON text. Syntax errors end with " at line L column C"; nesting
// deeper than kMaxDepth is refused so hostile input cannot exhaust the stack.
class Parser {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Parser(std::string_view text) : text_(text) {}

  // Starts the next value.
  Result<Token> next();
  // Inside an array: true when one more element follows (read it with next()); false once the
  // closing bracket is consumed.
  Result<bool> next_element(bool first);
  // Inside an object: the next key (its colon consumed), or none once the brace is consumed.
  Result<std::optional<std::string>> next_key(bool first);
  // Closes an array whose expected elements were all read.
  Result<void> end_array();
  // Reads the rest of the value begun by `start` and drops it.
  Result<void> skip(Token&& start);
  // Reads the rest of the value begun by `start` as a JSON value; a repeated key keeps the last.
  Result<Json> read_json(Token&& start);
  Result<OrderedJson> read_ordered_json(Token&& start);
  // Only white space may follow the top-level value.
  Result<void> finish();

  // Where reading stopped, as " at line L column C".
  std::string location() const;
  // True when the last error came from the text's syntax (it already names its place).
  bool syntax_failed() const { return syntax_failed_; }

 private:
  std::unexpected<std::string> syntax_error(std::string_view what, std::size_t at);
  void skip_space();
  Result<void> literal(std::string_view word);
  Result<Token> number();
  Result<std::string> string_body();
  Result<void> escape(std::string& out);
  Result<char32_t> hex4();
  template <class J>
  Result<J> build(Token&& start);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool syntax_failed_ = false;
};

// Error texts.
std::string describe(const Token& t);  // "integer `5`", "string \"x\"", "map", ...
std::string invalid_type(const Token& t, std::string_view expected);
std::string invalid_value(const Token& t, std::string_view expected);
std::string invalid_length(std::size_t given, std::string_view record, std::size_t fields);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

Result<std::uint64_t> read_unsigned(const Token& t, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(const Token& t, std::int64_t min, std::int64_t max,
                                 std::string_view name);
Result<double> read_double(const Token& t);

// Copy of `s` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitized_utf8(std::string_view s);

template <class T>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class U, class A>
inline constexpr bool kIsVector<std::vector<U, A>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class U, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, U, C, A>> = true;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <Integer T>
constexpr std::string_view integer_name() {
  constexpr std::array<std::string_view, 4> kSigned = {"i8", "i16", "i32", "i64"};
  constexpr std::array<std::string_view, 4> kUnsigned = {"u8", "u16", "u32", "u64"};
  constexpr std::size_t index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_signed_v<T> ? kSigned[index] : kUnsigned[index];
}

// Types the generic reader knows; a field of any other type needs a custom reader.
template <class T>
constexpr bool readable() {
  if constexpr (kIsOptional<T> || kIsVector<T>) {
    return readable<typename T::value_type>();
  } else if constexpr (kIsStringMap<T>) {
    return readable<typename T::mapped_type>();
  } else {
    return std::same_as<T, bool> || std::same_as<T, std::string> || Integer<T> ||
           std::same_as<T, double> || std::same_as<T, Json> || std::same_as<T, OrderedJson> ||
           IsRecord<T>;
  }
}

template <class T>
constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

// Calls fn(field, index) for each field in declared order while it returns true.
template <class T, class Fn>
bool each_field(Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return (fn(f, i++) && ...);
      },
      Record<T>::fields);
}

template <class T>
std::string record_name() {
  return "struct " + std::string(Record<T>::name);
}

template <class T>
T record_defaults() {
  if constexpr (requires {
                  { Record<T>::defaults() } -> std::convertible_to<T>;
                }) {
    return Record<T>::defaults();
  } else {
    return T{};
  }
}

template <class T>
Result<T> read(Parser& p, Token&& t);

template <class T>
Result<T> read_next(Parser& p) {
  auto t = p.next();
  if (!t) return fail(std::move(t.error()));
  return read<T>(p, std::move(*t));
}

template <class T, class M>
Result<void> read_field(Parser& p, const Field<T, M>& f, Token&& t, T& out) {
  if ((f.flags & kNullDefault) && t.kind == Kind::kNull) return {};
  auto value = [&]() -> Result<M> {
    if (f.custom) {
      auto json = p.read_json(std::move(t));
      if (!json) return fail(std::move(json.error()));
      return f.custom(*json);
    }
    if constexpr (readable<M>()) {
      return read<M>(p, std::move(t));
    } else {
      return fail("no reader for field `" + std::string(f.name) + "`");
    }
  }();
  if (!value) return fail(std::move(value.error()));
  out.*f.member = std::move(*value);
  return {};
}

template <class T>
Result<void> read_members(Parser& p, T& out) {
  std::array<bool, kFieldCount<T>> seen{};
  for (bool first = true;; first = false) {
    auto key = p.next_key(first);
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    std::size_t index = kFieldCount<T>;
    each_field<T>([&](const auto& f, std::size_t i) {
      if (f.name != **key) return true;
      index = i;
      return false;
    });
    if (index < kFieldCount<T> && seen[index]) return fail(duplicate_field(**key));
    auto t = p.next();
    if (!t) return fail(std::move(t.error()));
    if (index == kFieldCount<T>) {
      if (auto skipped = p.skip(std::move(*t)); !skipped) return skipped;
      continue;
    }
    seen[index] = true;
    Result<void> result;
    each_field<T>([&](const auto& f, std::size_t i) {
      if (i != index) return true;
      result = read_field(p, f, std::move(*t), out);
      return false;
    });
    if (!result) return result;
  }
  Result<void> result;
  each_field<T>([&](const auto& f, std::size_t i) {
    if (!(f.flags & kRequired) || seen[i]) return true;
    result = fail(missing_field(f.name));
    return false;
  });
  return result;
}

// Array form: elements stand for the fields in declared order; missing trailing elements count
// as absent members.
template <class T>
Result<void> read_elements(Parser& p, T& out) {
  bool ended = false;
  Result<void> result;
  each_field<T>([&](const auto& f, std::size_t i) {
    if (!ended) {
      auto more = p.next_element(i == 0);
      if (!more) {
        result = fail(std::move(more.error()));
        return false;
      }
      ended = !*more;
    }
    if (ended) {
      if (!(f.flags & kRequired)) return true;
      result = fail(invalid_length(i, record_name<T>(), kFieldCount<T>));
      return false;
    }
    auto t = p.next();
    result = t ? read_field(p, f, std::move(*t), out) : fail(std::move(t.error()));
    return result.has_value();
  });
  if (!result || ended) return result;
  return p.end_array();
}

template <class T>
Result<T> read_record(Parser& p, Token&& t) {
  if (t.kind != Kind::kObject && t.kind != Kind::kArray) {
    return fail(invalid_type(t, record_name<T>()));
  }
  T out = record_defaults<T>();
  auto done = t.kind == Kind::kObject ? read_members(p, out) : read_elements(p, out);
  if (!done) return fail(std::move(done.error()));
  return out;
}

template <class T>
Result<T> read(Parser& p, Token&& t) {
  if constexpr (std::same_as<T, bool>) {
    if (t.kind != Kind::kBool) return fail(invalid_type(t, "a boolean"));
    return t.boolean;
  } else if constexpr (std::same_as<T, std::string>) {
    if (t.kind != Kind::kString) return fail(invalid_type(t, "a string"));
    return std::move(t.text);
  } else if constexpr (Integer<T>) {
    using L = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<T>) {
      auto v = read_signed(t, L::min(), L::max(), integer_name<T>());
      if (!v) return fail(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = read_unsigned(t, L::max(), integer_name<T>());
      if (!v) return fail(std::move(v.error()));
      return static_cast<T>(*v);
    }
  } else if constexpr (std::same_as<T, double>) {
    return read_double(t);
  } else if constexpr (kIsOptional<T>) {
    if (t.kind == Kind::kNull) return T{};
    auto v = read<typename T::value_type>(p, std::move(t));
    if (!v) return fail(std::move(v.error()));
    return T(std::move(*v));
  } else if constexpr (kIsVector<T>) {
    if (t.kind != Kind::kArray) return fail(invalid_type(t, "a sequence"));
    T out;
    for (bool first = true;; first = false) {
      auto more = p.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return out;
      auto item = read_next<typename T::value_type>(p);
      if (!item) return fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
  } else if constexpr (kIsStringMap<T>) {
    if (t.kind != Kind::kObject) return fail(invalid_type(t, "a map"));
    T out;
    for (bool first = true;; first = false) {
      auto key = p.next_key(first);
      if (!key) return fail(std::move(key.error()));
      if (!*key) return out;
      auto item = read_next<typename T::mapped_type>(p);
      if (!item) return fail(std::move(item.error()));
      out.insert_or_assign(std::move(**key), std::move(*item));  // a repeated key: last wins
    }
  } else if constexpr (std::same_as<T, Json>) {
    return p.read_json(std::move(t));
  } else if constexpr (std::same_as<T, OrderedJson>) {
    return p.read_ordered_json(std::move(t));
  } else if constexpr (IsRecord<T>) {
    return read_record<T>(p, std::move(t));
  } else {
    static_assert(readable<T>(), "no generic reader for this type; give the field a custom reader");
  }
}

template <class T>
Result<T> parse_text(std::string_view text, bool locate_all) {
  Parser p(text);
  auto value = read_next<T>(p);
  if (value) {
    auto end = p.finish();
    if (end) return value;
    value = fail(std::move(end.error()));
  }
  if (locate_all && !p.syntax_failed()) value.error() += p.location();
  return value;
}

template <class T>
OrderedJson write(const T& v) {
  if constexpr (IsRecord<T>) {
    OrderedJson out = OrderedJson::object();
    each_field<T>([&](const auto& f, std::size_t) {
      if (!(f.flags & kSkipWrite)) out[std::string(f.name)] = write(v.*f.member);
      return true;
    });
    return out;
  } else if constexpr (kIsOptional<T>) {
    return v ? write(*v) : OrderedJson(nullptr);
  } else if constexpr (kIsVector<T>) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(write(item));
    return out;
  } else if constexpr (kIsStringMap<T>) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, item] : v) out[sanitized_utf8(key)] = write(item);
    return out;
  } else if constexpr (std::same_as<T, std::string>) {
    return OrderedJson(sanitized_utf8(v));
  } else {
    return OrderedJson(v);  // bool, numbers, Json, OrderedJson, types nlohmann converts itself
  }
}

}  // namespace krvn::common::detail

namespace krvn::common {

template <class T>
std::expected<T, std::string> parse(std::string_view text) {
  return detail::parse_text<T>(text, false);
}

template <class T>
std::expected<T, std::string> parse_located(std::string_view text) {
  return detail::parse_text<T>(text, true);
}

template <class T>
std::expected<T, std::string> from_json(const Json& value) {
  // Strings inside `value` may hold invalid UTF-8; the replace handler keeps dump() from throwing.
  return parse<T>(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

template <class T>
OrderedJson to_json(const T& value) {
  return detail::write(value);
}

}  // namespace krvn::common
