// The voice engine's access to the signed-in session: is a player signed in, which credentials
// does the next session use, and is a game account the signed-in one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "voice/supervisor.hpp"
#include "voice/voice_dev.hpp"

namespace krvn::api {
struct VoiceToken;
}

namespace krvn::voice {

// How a failed token request steers the supervisor.
VoiceTokenError token_error_from(const AppError& error);

// The checked token as credentials: the fingerprint first, then the relay choice and the host.
std::expected<VoiceCredentials, VoiceTokenError> credentials_from_token(const api::VoiceToken& token,
                                                                        bool use_relay);

class VoiceProvider {
 public:
  explicit VoiceProvider(shell::AppHandle app) : app_(std::move(app)) {}
  // True with the development override or a stored token pair; never fails.
  runtime::Task<bool> voice_session_check() const;
  runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>> resolve_voice_token() const;
  // Whether `dbid` is the signed-in player's game account; never fails.
  runtime::Task<bool> account_check(std::optional<std::uint64_t> dbid) const;

 private:
  shell::AppHandle app_;
};

}  // namespace krvn::voice
