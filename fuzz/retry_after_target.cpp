// The Retry-After reader: whatever the header holds, a number only for plain decimal seconds.
#include <charconv>
#include <cstdint>

#include "api/errors.hpp"
#include "driver.hpp"

namespace krvn::fuzz {

void one_input(std::string_view bytes) {
  const auto seconds = api::parse_retry_after(bytes);
  if (!seconds) return;
  // A value read must be what the digits say.
  std::string_view digits = bytes;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t expected = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  if (ec != std::errc() || end != digits.data() + digits.size() || expected != *seconds) {
    fail("Retry-After value differs from its digits");
  }
}

}  // namespace krvn::fuzz
