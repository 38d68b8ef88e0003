/*
 * Turns version text into a SemVer and back, and orders two of them. Parsing cuts the text from
 * the right: build after '+', pre-release after '-', then three core numbers; a refusal at any
 * step makes the whole result nullopt. Comparing goes the other way, from major to build, and
 * stops at the first difference. Identifiers stay text throughout, so they have no size limit and
 * print back as they were read.
 */
#include "common/semver.hpp"

#include <algorithm>

namespace krvn::common {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A core number: digits only, no leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. With value
    // 1844674407370955161 a last digit 5 still gives UINT64_MAX, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers, none empty; pre-release numbers also refuse leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view ident = s.substr(0, dot);
    // A trailing dot leaves an empty rest for the next round, so "a." fails here just as "" and
    // "a..b" do.
    if (ident.empty() || !std::all_of(ident.begin(), ident.end(), is_ident_char)) {
      return std::nullopt;
    }
    // "0" and "01a" pass, "01" does not.
    if (pre_release && ident.size() > 1 && ident.front() == '0' && all_digits(ident)) {
      return std::nullopt;
    }
    out.emplace_back(ident);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "9" < "10" needs no conversion that
  // could overflow.
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return a.compare(b) <=> 0;
}

// Kinds first (all-digit below the rest); within a kind `digits` compares the numbers.
template <class DigitsOrder>
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, DigitsOrder digits) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool a_num = all_digits(a[i]);
    const bool b_num = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_num && b_num) {
      c = digits(a[i], b[i]);
    } else if (a_num != b_num) {
      c = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // All shared positions are equal, so the shorter list comes first: alpha < alpha.1.
  return a.size() <=> b.size();
}

// Two emptiness flags compared as bools, with true above false, put the release last; two releases
// come out equal.
std::strong_ordering compare_pre(const SemVer& a, const SemVer& b) {
  // A release sorts after its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  return compare_lists(a.pre, b.pre, compare_digits);
}

std::strong_ordering compare_build(const SemVer& a, const SemVer& b) {
  return compare_lists(a.build, b.build, [](std::string_view x, std::string_view y) {
    // For all zeros the search gives npos; min turns that into the size, so substr returns an
    // empty view, the smallest value, rather than throwing.
    const std::string_view x_value = x.substr(std::min(x.find_first_not_of('0'), x.size()));
    const std::string_view y_value = y.substr(std::min(y.find_first_not_of('0'), y.size()));
    if (auto c = compare_digits(x_value, y_value); c != 0) return c;
    return x.size() <=> y.size();  // at equal value, fewer leading zeros first
  });
}

void append_joined(std::string& out, char lead, const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += parts[i];
  }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // '+' cannot occur in the other parts, and '-' only after the core, so the first of each
  // splits the text.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    // The build goes before '-' is searched, since its identifiers may hold one: "1.0.0+a-b" has
    // no pre-release.
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }

  std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    // No dot follows the third number, so skipping one would run past the end.
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  append_joined(out, '-', pre);
  append_joined(out, '+', build);
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre(a, b); c != 0) return c;
  return compare_build(a, b);
}

}  // namespace krvn::common
