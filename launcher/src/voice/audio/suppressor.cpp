#include "voice/audio/suppressor.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace krvn::voice::audio {

struct NoiseSuppressor::State {
  SpeexPreprocessState* st = nullptr;
  std::array<spx_int16_t, kSuppressorFrame> pcm{};
  ~State() {
    if (st) speex_preprocess_state_destroy(st);
  }
};

NoiseSuppressor::NoiseSuppressor(NoiseSuppressor&&) noexcept = default;
NoiseSuppressor& NoiseSuppressor::operator=(NoiseSuppressor&&) noexcept = default;
NoiseSuppressor::~NoiseSuppressor() = default;

std::expected<NoiseSuppressor, std::string> NoiseSuppressor::create() {
  auto state = std::make_unique<State>();
  state->st = speex_preprocess_state_init(static_cast<int>(kSuppressorFrame), 48000);
  if (!state->st) return std::unexpected(std::string("noise suppressor: cannot create its state"));
  int on = 1;
  int off = 0;
  // Voice-activity detection is off by default; asking for it off prints a warning to stderr.
  speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  NoiseSuppressor out;
  out.state_ = std::move(state);
  return out;
}

void NoiseSuppressor::process(std::span<const float, kSuppressorFrame> in,
                              std::span<float, kSuppressorFrame> out) {
  auto& pcm = state_->pcm;
  for (std::size_t i = 0; i < kSuppressorFrame; ++i) {
    // NaN becomes silence; the rest is clamped to the 16-bit range the suppressor works in.
    const float x = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], -32768.0f, 32767.0f);
    pcm[i] = static_cast<spx_int16_t>(std::lrint(x));
  }
  speex_preprocess_run(state_->st, pcm.data());
  for (std::size_t i = 0; i < kSuppressorFrame; ++i) out[i] = static_cast<float>(pcm[i]);
}

}  // namespace krvn::voice::audio
