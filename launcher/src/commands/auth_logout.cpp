// Sign-out: the server is told when a pair is known, the local session goes in every case.
#include "api/client.hpp"
#include "api/mock/registry.hpp"
#include "commands/auth.hpp"
#include "logging/logging.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

constexpr std::string_view kAuthLogoutTarget = "krvn_launcher_lib::commands::auth";

// The mock forgets every refresh token of the account, whatever `all` says.
Result<void> mock_logout(std::string_view access) {
  auto user = api::mock::mock_account_for_token(access);
  if (!user) return std::unexpected(std::move(user.error()));
  auto registry = api::mock::mock_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  std::erase_if((*registry)->refresh_tokens,
                [&](const auto& entry) { return entry.second == user->id; });
  return {};
}

// POST "/auth/logout" {"all":…,"refresh_token":…} with the access token; no refresh on 401.
runtime::Task<Result<void>> api_logout(api::ApiClient api, api::TokenPair pair, bool all) {
  if (api.mock) co_return mock_logout(pair.access);
  // Sorted members: "all" before "refresh_token".
  const common::Json body = {{"all", all}, {"refresh_token", pair.refresh}};
  auto request = http::Request::post(api.url("/auth/logout"))
                     .bearer(pair.access)
                     .json(body.dump(-1, ' ', false, common::Json::error_handler_t::replace));
  auto answer = co_await api::api_send<common::Json>(api, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> logout(AppState& state, session::SessionStore& store, bool all) {
  // A store that cannot be read means no server call; the local clearing still happens.
  auto loaded = co_await store.load_tokens();
  if (loaded && *loaded) {
    auto told = co_await api_logout(state.api, std::move(**loaded), all);
    if (!told) KRVN_DEBUG(kAuthLogoutTarget, "server logout failed (ignored): {}", told.error().display());
  }
  auto cleared = co_await store.clear_session();
  KRVN_INFO(kAuthLogoutTarget, "logged out (all = {})", all ? "true" : "false");
  if (!cleared) {
    // Memory and "user.json" are empty and the entry is not read back this run, but the
    // player must learn that the stored session survived.
    KRVN_WARN(kAuthLogoutTarget, "the stored session could not be deleted: {}", cleared.error().display());
    co_return std::unexpected(std::move(cleared.error()));
  }
  co_return Result<void>{};
}

}  // namespace krvn::commands
