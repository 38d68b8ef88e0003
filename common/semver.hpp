// Semantic versions (semver.org 2.0.0): strict parsing and precedence order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvn::common {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build-metadata identifiers

  // The whole text must be a version: no blanks, no leading 'v'; numbers within 64 bits.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Total order: major, minor, patch; then pre-release by semver precedence (a pre-release sorts
// before its release); then build metadata breaks the remaining tie (none < some; numeric
// identifiers by value, at equal value fewer leading zeros first; numeric before alphanumeric).
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }
inline bool operator<=(const SemVer& a, const SemVer& b) { return compare(a, b) <= 0; }
inline bool operator>=(const SemVer& a, const SemVer& b) { return compare(a, b) >= 0; }
// Equal in the order means equal in every part (build identifiers included).
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace krvn::common
