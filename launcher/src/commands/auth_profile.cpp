// The own profile with its offline fallback, and the password change.
#include <chrono>

#include "api/client.hpp"
#include "api/mock/registry.hpp"
#include "commands/auth.hpp"
#include "commands/auth_rules.hpp"
#include "commands/authed_call.hpp"
#include "logging/logging.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

constexpr std::string_view kAuthProfileTarget = "krvn_launcher_lib::commands::auth";
// Waited out before the mock touches its registry, so the page can show its busy state offline
// too.
constexpr std::chrono::milliseconds kMockPasswordPause{350};

// A plain function, so the registry handle is released on return and is not held across a
// suspension.
Result<void> mock_change_password(std::string_view access, std::string_view current,
                                  std::string_view replacement) {
  // The account comes from the access token, not from a name the caller gives, so an unknown token
  // fails before any password is compared.
  auto user = api::mock::mock_account_for_token(access);
  if (!user) return std::unexpected(std::move(user.error()));
  auto registry = api::mock::mock_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  for (api::mock::MockAccount& account : (*registry)->accounts) {
    if (account.user.id != user->id) continue;
    // A wrong current password is an Api error with its own code, unlike the Unauthorized below,
    // which means the token's account is no longer in the registry.
    if (account.password != current) {
      return std::unexpected(api_error(401, "invalid_credentials", "Current password is wrong"));
    }
    account.password = std::string(replacement);
    return {};
  }
  return std::unexpected(AppError::unauthorized());
}

// POST "/me/password" {"current_password","new_password"}; the answer's body is not used.
runtime::Task<Result<void>> api_change_password(api::ApiClient api, std::string access,
                                                std::string current, std::string replacement) {
  if (api.mock) {
    co_await runtime::sleep_for(kMockPasswordPause);
    co_return mock_change_password(access, current, replacement);
  }
  // Insertion order is kept, so "current_password" is written first.
  common::OrderedJson body = common::OrderedJson::object();
  body["current_password"] = std::move(current);
  body["new_password"] = std::move(replacement);
  auto request =
      http::Request::post(api.url("/me/password"))
          .bearer(access)
          .json(body.dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace));
  auto answer = co_await api::api_send<common::Json>(api, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

}  // namespace

// "user" is written as null rather than left out, so the page finds both members in every answer.
common::OrderedJson me_response_json(const MeResponse& response) {
  common::OrderedJson out = common::OrderedJson::object();
  out["user"] = response.user ? api::user_json(*response.user) : common::OrderedJson(nullptr);
  out["offline"] = response.offline;
  return out;
}

// Without a stored pair no request is made. Otherwise the profile is fetched through authed_call,
// and the outcome is sorted into fresh, offline, signed out or failed.
runtime::Task<Result<MeResponse>> get_me(AppState& state, session::SessionStore& store) {
  auto loaded = co_await store.load_tokens();
  // A store that cannot be read is an error, not a signed-out answer: the two must not look alike
  // to the page.
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return MeResponse{};

  const api::ApiClient& api = state.api;
  // The session each attempt was sent in: a sign-out and another sign-in while the request is
  // out must not leave this account's profile in the other's cache.
  std::optional<std::uint64_t> sent_in;
  // Runs once per attempt and overwrites `sent_in`, so the value left belongs to the attempt whose
  // answer came back. The lookup must precede the move of `access` on the next line.
  auto fetch = [&api, &store, &sent_in](std::string access) {
    sent_in = store.generation_of(access);
    return api::api_get_profile(api, std::move(access));
  };
  auto fetched = co_await authed_call(state, store, std::move(fetch));
  if (fetched) {
    // Without a known generation the profile is still answered but not cached. Saving comes before
    // the move below, which empties `fetched`.
    if (sent_in) store.save_user(*fetched, *sent_in);
    co_return MeResponse{std::move(*fetched), false};
  }
  switch (fetched.error().kind()) {
    // "offline" is true even when the cache yields no profile, which keeps this case distinct from
    // being signed out.
    case AppError::Kind::Network:
      KRVN_WARN(kAuthProfileTarget, "get_me offline: {}", fetched.error().display());
      co_return MeResponse{store.load_user<api::User>(), true};
    // A rejected session gives the same answer as no session: no user, not offline.
    case AppError::Kind::Unauthorized:
      co_return MeResponse{};
    default:
      co_return std::unexpected(std::move(fetched.error()));
  }
}

runtime::Task<Result<void>> change_password(AppState& state, session::SessionStore& store,
                                            std::string old_password, std::string new_password) {
  // Only the new password is measured; an old one that breaks today's rule must still be accepted,
  // or its owner could not replace it.
  if (auto ok = validate_password(new_password); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const api::ApiClient& api = state.api;
  // Fresh copies for each attempt, so the repeat after a refresh sends the same texts.
  auto change = [&api, &old_password, &new_password](std::string access) {
    return api_change_password(api, std::move(access), old_password, new_password);
  };
  // The lambda refers to this frame's parameters, so the call has to be awaited here rather than
  // handed back unawaited.
  co_return co_await authed_call(state, store, std::move(change));
}

}  // namespace krvn::commands
