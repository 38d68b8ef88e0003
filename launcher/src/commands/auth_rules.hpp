// Input rules of the account commands and the error the offline mock refuses with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace krvn::commands {

// 3 to 24 characters, each an ASCII letter, digit or '_'; else Validation "invalid_nick".
Result<void> validate_nick(std::string_view nick);
// 3 to 64 characters, each an ASCII letter, digit or one of "_.-@+"; else "invalid_login".
Result<void> validate_login(std::string_view login);
// At least 8 characters (Unicode scalar values, not bytes); else "invalid_password".
Result<void> validate_password(std::string_view password);

// Typed texts lose Unicode White_Space at both ends; passwords never go through this.
std::string trimmed(std::string_view text);

// Api with this status, code and message.
AppError api_error(std::uint16_t status, std::string code, std::string message);

// Equal when ASCII letters are compared without case; every other byte must match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace krvn::commands
