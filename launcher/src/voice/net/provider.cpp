/*
 * Answers whether voice can be used with the current sign-in and fetches the credentials for a
 * voice connection. A development token, where there is one, takes precedence over the account.
 * Otherwise the account services supply the tokens, authed_call runs the request, and the reply
 * becomes VoiceCredentials or a VoiceTokenError. Missing account services mean not signed in
 * throughout.
 */
#include "voice/net/provider.hpp"

#include "api/profile.hpp"
#include "api/voice_token.hpp"
#include "session/authed_call.hpp"
#include "common/text.hpp"
#include "core/settings.hpp"
#include "session/state.hpp"
#include "logging/logging.hpp"

namespace krvn::voice {
namespace {
constexpr std::string_view kProviderTarget = "krvn_launcher_lib::voice";
}

VoiceTokenError token_error_from(const AppError& error) {
  using K = VoiceTokenError::Kind;
  // The kind is tested before the status codes, so an unauthorized error means signed out whatever
  // else it carries.
  if (error.kind() == AppError::Kind::Unauthorized) return {K::NotSignedIn, 0, ""};
  if (const auto* api = error.get_if<AppError::Api>()) {
    if (api->status == 409) return {K::NoGameProfile, 0, ""};
    // Both status and code must match; any other 503 falls through to Other with its display text.
    if (api->status == 503 && api->code == "voice_disabled") return {K::Disabled, 0, ""};
  }
  if (const auto* limited = error.get_if<AppError::RateLimited>()) {
    std::uint64_t s = limited->retry_after.value_or(30);
    // Without a given delay the wait is 30 seconds. The clamp turns 0 into 1 and 7200 into 3600,
    // and makes the cast to 32 bits lossless.
    s = std::clamp<std::uint64_t>(s, 1, 3600);
    return {K::RetryAfter, static_cast<std::uint32_t>(s), ""};
  }
  return {K::Other, 0, error.display()};
}

std::expected<VoiceCredentials, VoiceTokenError> credentials_from_token(const api::VoiceToken& token,
                                                                        bool use_relay) {
  using K = VoiceTokenError::Kind;
  auto pin = normalize_cert_sha256(token.cert_sha256);
  // The certificate pin is mandatory: without a usable one no credentials are made.
  if (!pin) return std::unexpected(VoiceTokenError{K::Other, 0, "voice token has no valid cert_sha256"});
  std::string host = token.host;
  if (use_relay && token.relay_host && !common::trim(*token.relay_host).empty()) {
    // The relay replaces just the host; port, login and pin stay those of the token.
    host = std::string(common::trim(*token.relay_host));
  }
  if (host.empty() || token.port == 0) {
    return std::unexpected(VoiceTokenError{K::Other, 0, "voice token has no host"});
  }
  if (host != token.host) {
    KRVN_INFO(kProviderTarget, "voice: via relay {}", host);
  } else if (use_relay) {
    KRVN_INFO(kProviderTarget, "voice: relay is on but the token has no relay_host, using {}", host);
  }
  return VoiceCredentials{host, token.port, token.username, token.password, pin};
}

runtime::Task<bool> VoiceProvider::voice_session_check() const {
  if (voice_dev_token()) co_return true;
  auto services = session::account_services(app_);
  if (!services) co_return false;
  auto pair = co_await services->store->load_tokens();
  // A failed load and a load that finds no tokens both count as no session.
  co_return pair && pair->has_value();
}

runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>>
VoiceProvider::resolve_voice_token() const {
  if (auto dev = voice_dev_token()) co_return std::move(*dev);
  auto services = session::account_services(app_);
  if (!services) co_return std::unexpected(VoiceTokenError{VoiceTokenError::Kind::NotSignedIn, 0, ""});
  auto state = services->state;
  // g++ 12 destroys a temporary written inside a co_await expression twice (here the state's
  // last reference with it): the call is named first.
  auto fetch = [state](std::string access) -> runtime::Task<Result<api::VoiceToken>> {
    api::ApiClient api = state->api;
    co_return co_await api::api_voice_token(api, std::move(access));
  };
  auto token = co_await session::authed_call(*state, *services->store, std::move(fetch));
  if (!token) co_return std::unexpected(token_error_from(token.error()));
  // The game sees it through the bridge and may log it; a report must not carry it.
  session::remember_secret(token->password);
  auto settings = load_settings();
  // If the settings cannot be loaded, the relay counts as off.
  co_return credentials_from_token(*token, settings && settings->use_relay);
}

runtime::Task<bool> VoiceProvider::account_check(std::optional<std::uint64_t> dbid) const {
  if (!dbid) co_return false;
  auto services = session::account_services(app_);
  if (!services) co_return false;
  // A stored user that matches saves the request. A dbid of 0 counts as unset and matches nothing,
  // here and in the final comparison.
  if (auto user = services->store->load_user<api::User>(); user && user->dbid != 0 && user->dbid == *dbid) {
    co_return true;
  }
  auto state = services->state;
  auto store = services->store;
  // Saved only for the session the lookup was sent in (see get_me).
  auto sent_in = std::make_shared<std::optional<std::uint64_t>>();
  auto fetch = [state, store, sent_in](std::string access) -> runtime::Task<Result<api::User>> {
    *sent_in = store->generation_of(access);
    api::ApiClient api = state->api;
    co_return co_await api::api_get_profile(api, std::move(access));
  };
  auto profile = co_await session::authed_call(*state, *store, std::move(fetch));
  if (!profile) co_return false;
  // Without a known generation the profile is not stored, but it still decides the answer.
  if (*sent_in) store->save_user(*profile, **sent_in);
  co_return profile->dbid != 0 && profile->dbid == *dbid;
}

}  // namespace krvn::voice
