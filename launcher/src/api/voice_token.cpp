#include "api/voice_token.hpp"

#include <chrono>

#include "api/client.hpp"
#include "api/mock/registry.hpp"

namespace krvn::api {
namespace {

constexpr std::chrono::milliseconds kMockVoicePause{350};

// By value: the task may outlive the caller's client.
runtime::Task<Result<VoiceToken>> voice_token_with(ApiClient api, std::string access_token) {
  if (api.mock) {
    co_await runtime::sleep_for(kMockVoicePause);
    auto user = mock::mock_account_for_token(access_token);
    if (!user) co_return std::unexpected(std::move(user.error()));
    // The mock has no voice server: the answer of a server with voice switched off.
    co_return std::unexpected(
        AppError::api(503, "voice_disabled", "voice is not available in mock mode"));
  }
  auto request = http::Request::post(api.url("/me/voice-token")).bearer(access_token);
  co_return co_await api_send<VoiceToken>(api, std::move(request));
}

}  // namespace

runtime::Task<Result<VoiceToken>> api_voice_token(const ApiClient& api, std::string access_token) {
  return voice_token_with(api, std::move(access_token));
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::VoiceToken);
