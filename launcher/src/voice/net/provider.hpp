// The voice engine's access to the signed-in session: is a player signed in, which credentials
// does the next session use, and is a game account the signed-in one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "voice/net/supervisor.hpp"
#include "voice/net/voice_dev.hpp"

namespace krvn::api {
struct VoiceToken;
}

namespace krvn::voice {

// How a failed token request steers the supervisor.
VoiceTokenError token_error_from(const AppError& error);

// The checked token as credentials: the fingerprint first, then the relay choice and the host.
std::expected<VoiceCredentials, VoiceTokenError> credentials_from_token(const api::VoiceToken& token,
                                                                        bool use_relay);

// The provider's three operations, as the hub uses them; tests supply their own.
class ProviderApi {
 public:
  virtual ~ProviderApi() = default;
  // True with the development override or a stored token pair; never fails.
  virtual runtime::Task<bool> voice_session_check() const = 0;
  virtual runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>> resolve_voice_token() const = 0;
  // Whether `dbid` is the signed-in player's game account; never fails.
  virtual runtime::Task<bool> account_check(std::optional<std::uint64_t> dbid) const = 0;
};

class VoiceProvider final : public ProviderApi {
 public:
  explicit VoiceProvider(shell::AppHandle app) : app_(std::move(app)) {}
  runtime::Task<bool> voice_session_check() const override;
  runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>> resolve_voice_token() const override;
  runtime::Task<bool> account_check(std::optional<std::uint64_t> dbid) const override;

 private:
  shell::AppHandle app_;
};

}  // namespace krvn::voice
