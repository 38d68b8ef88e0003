// The web API's sign-in and registration requests and their offline mock. Neither sends a
// bearer token nor goes through the authenticated-call rule: there is no session yet.
#pragma once

#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/profile.hpp"
#include "api/tokens.hpp"
#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn::commands {

// What a sign-in or registration answer carries: always a pair, sometimes the profile.
struct AuthAnswer {
  api::TokenPair tokens;
  std::optional<api::User> user;
};

// The pair (Other "auth response has no tokens" without one) and the profile when the answer
// names a nickname.
Result<AuthAnswer> parse_auth_response(const common::Json& answer);

// POST "/auth/login" {"login","password"}; the mock matches its registry after a pause.
runtime::Task<Result<AuthAnswer>> api_login(api::ApiClient api, std::string login,
                                            std::string password);

// POST "/auth/register" {"login","password","nick"}; the mock adds an account after a pause.
runtime::Task<Result<AuthAnswer>> api_register(api::ApiClient api, std::string login,
                                               std::string password, std::string nick);

}  // namespace krvn::commands
