// Sign-in and registration, and the ending they share.
#include <string_view>

#include "commands/auth.hpp"
#include "commands/auth_api.hpp"
#include "commands/auth_rules.hpp"
#include "logging/logging.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

constexpr std::string_view kAuthSignInTarget = "krvn_launcher_lib::commands::auth";

enum class Verb : std::uint8_t { LoggedIn, Registered };

// Saving the pair removes the previous account's "user.json" and tells the voice engine (the
// store's change hook), so a failing profile step leaves no other account's profile behind.
runtime::Task<Result<api::User>> finish_sign_in(AppState& state, session::SessionStore& store,
                                                AuthAnswer answer, Verb verb) {
  std::string access = answer.tokens.access;
  auto saved = co_await store.save_tokens(std::move(answer.tokens));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The profile is cached only while this session is still the one in memory.
  std::optional<std::uint64_t> generation;
  if (auto session = store.cached_session()) generation = session->generation;

  api::User user;
  if (answer.user) {
    user = std::move(*answer.user);
  } else {
    // Straight to "/me": the pair is brand new, there is nothing to refresh.
    auto fetched = co_await api::api_get_profile(state.api, std::move(access));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    user = std::move(*fetched);
  }
  store.save_user(user, generation);
  if (verb == Verb::LoggedIn) {
    KRVN_INFO(kAuthSignInTarget, "logged in as {}", user.nickname);
  } else {
    KRVN_INFO(kAuthSignInTarget, "registered as {}", user.nickname);
  }
  co_return user;
}

}  // namespace

runtime::Task<Result<api::User>> login(AppState& state, session::SessionStore& store,
                                       std::string login, std::string password) {
  std::string name = trimmed(login);
  if (name.empty() || password.empty()) {
    co_return std::unexpected(AppError::validation("credentials_required"));
  }
  auto answer = co_await api_login(state.api, std::move(name), std::move(password));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await finish_sign_in(state, store, std::move(*answer), Verb::LoggedIn);
}

runtime::Task<Result<api::User>> register_account(AppState& state, session::SessionStore& store,
                                                  std::string nickname, std::string login,
                                                  std::string password) {
  std::string nick = trimmed(nickname);
  std::string name = trimmed(login);
  if (auto ok = validate_nick(nick); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_login(name); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_password(password); !ok) co_return std::unexpected(std::move(ok.error()));
  auto answer =
      co_await api_register(state.api, std::move(name), std::move(password), std::move(nick));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await finish_sign_in(state, store, std::move(*answer), Verb::Registered);
}

}  // namespace krvn::commands
