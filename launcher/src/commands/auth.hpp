// The account commands of the page: sign-in, registration, sign-out, own profile, password
// change and start report (login sessions: commands/auth_sessions.hpp). The command table hands
// them the checked arguments; every one logs under "krvn_launcher_lib::commands::auth" and never
// writes a token or a password to the log.
#pragma once

#include <optional>
#include <string>

#include "api/profile.hpp"
#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "session/store.hpp"

namespace krvn {
struct AppState;
}

namespace krvn::commands {

// Trims the login; Validation "credentials_required" for an empty login or password; then the
// sign-in ending: the pair stored (the previous account's "user.json" goes with it), the
// profile from the answer or "/me", cached, and answered.
runtime::Task<Result<api::User>> login(AppState& state, session::SessionStore& store,
                                       std::string login, std::string password);

// Trims nickname and login; the first broken rule of nickname, login, password is the error;
// then the same ending as login.
runtime::Task<Result<api::User>> register_account(AppState& state, session::SessionStore& store,
                                                  std::string nickname, std::string login,
                                                  std::string password);

// Tells the server when a pair is known (its failure is logged and ignored), then clears the
// session. Fails only when the stored session could not be deleted (Keyring): memory and
// "user.json" are cleared even then.
runtime::Task<Result<void>> logout(AppState& state, session::SessionStore& store, bool all);

struct MeResponse {
  std::optional<api::User> user;
  bool offline = false;
};
// {"user": ..., "offline": ...}.
common::OrderedJson me_response_json(const MeResponse& response);

// The fresh profile (cached), the cached one with "offline" true on a network failure, no user
// without a session; every other error is the command's.
runtime::Task<Result<MeResponse>> get_me(AppState& state, session::SessionStore& store);

// Validation "invalid_password" for a short new password before anything else; both passwords
// are sent as typed.
runtime::Task<Result<void>> change_password(AppState& state, session::SessionStore& store,
                                            std::string old_password, std::string new_password);

// Sends the installation id, the platform name and the version; only a failure to get the
// installation id reaches the page.
runtime::Task<Result<void>> report_start(AppState& state, session::SessionStore& store);

}  // namespace krvn::commands
