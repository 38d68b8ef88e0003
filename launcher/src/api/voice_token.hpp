// The voice server's credentials, requested with the signed-in player's access token. Its one
// caller, the voice provider, runs it under the authenticated-call rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn::api {

struct ApiClient;

struct VoiceToken {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::int64_t expires_at = 0;  // as the server states it; nothing reads it
  std::string cert_sha256;      // hexadecimal, possibly with separators
  std::optional<std::string> relay_host;
  bool operator==(const VoiceToken&) const = default;
};

// POST "/me/voice-token" with the bearer token and no body, read strictly as VoiceToken. Mock:
// after a pause and the token check, always Api 503 "voice_disabled". Never retries.
runtime::Task<Result<VoiceToken>> api_voice_token(const ApiClient& api, std::string access_token);

}  // namespace krvn::api

template <>
struct krvn::common::Record<krvn::api::VoiceToken> {
  using R = krvn::api::VoiceToken;
  static constexpr std::string_view name = "VoiceToken";
  static constexpr auto fields = std::make_tuple(
      required("host", &R::host), required("port", &R::port), required("username", &R::username),
      required("password", &R::password), field("expires_at", &R::expires_at),
      required("cert_sha256", &R::cert_sha256), field("relay_host", &R::relay_host));
};

KRVN_RECORD_EXTERN(krvn::api::VoiceToken);
