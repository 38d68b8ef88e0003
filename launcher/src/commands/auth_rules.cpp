/*
 * Checks typed account texts and supplies the comparison and error helpers the mock shares.
 * Nickname and login go through one length-and-alphabet test; the password is only measured.
 */
#include "commands/auth_rules.hpp"

#include "common/text.hpp"

namespace krvn::commands {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every byte allowed implies ASCII only, so the byte count is the character count.
template <class Allowed>
bool fits(std::string_view text, std::size_t min, std::size_t max, Allowed allowed) {
  // Both bounds are inclusive.
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

}  // namespace

Result<void> validate_nick(std::string_view nick) {
  const bool ok = fits(nick, 3, 24, [](char c) { return ascii_alnum(c) || c == '_'; });
  if (!ok) return std::unexpected(AppError::validation("invalid_nick"));
  return {};
}

Result<void> validate_login(std::string_view login) {
  // With these signs an e-mail address can serve as a login: "a@b" passes at exactly 3 characters.
  constexpr std::string_view kPunctuation = "_.-@+";
  const bool ok = fits(login, 3, 64, [&](char c) {
    return ascii_alnum(c) || kPunctuation.find(c) != std::string_view::npos;
  });
  if (!ok) return std::unexpected(AppError::validation("invalid_login"));
  return {};
}

Result<void> validate_password(std::string_view password) {
  // Eight Cyrillic letters pass as 8 although they take 16 bytes; seven fail despite their 14.
  // There is no upper limit.
  if (common::scalar_count(password) < 8) {
    return std::unexpected(AppError::validation("invalid_password"));
  }
  return {};
}

std::string trimmed(std::string_view text) { return std::string(common::trim(text)); }

AppError api_error(std::uint16_t status, std::string code, std::string message) {
  return AppError::api(status, std::move(code), std::move(message));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only ASCII is folded: "Nick" equals "nICK", but "É" and "é" differ.
  return a.size() == b.size() && common::ascii_lower(a) == common::ascii_lower(b);
}

}  // namespace krvn::commands
