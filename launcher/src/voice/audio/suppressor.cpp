/*
 * Denoises speech frame by frame with speexdsp's preprocessor, kept behind an abstract engine
 * state. create() builds and configures that state, and process() then hands each frame to it. A
 * frame is clamped, rounded to 16-bit integers, denoised in place and widened back to floats.
 */
#include "voice/audio/suppressor.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace krvn::voice::audio {

float suppressor_clamp16(float x) {
  // NaN is tested first because std::clamp would hand it back unchanged, and lrint has no defined
  // integer for it.
  return std::isnan(x) ? 0.0f : std::clamp(x, -32768.0f, 32767.0f);
}

namespace {

struct SpeexState final : NoiseSuppressor::State {
  // Null until create() fills it, so the destructor also copes with a failed initialisation.
  SpeexPreprocessState* st = nullptr;
  std::array<spx_int16_t, kSuppressorFrame> pcm{};
  ~SpeexState() override {
    if (st) speex_preprocess_state_destroy(st);
  }
  void run(std::span<const float, kSuppressorFrame> in,
           std::span<float, kSuppressorFrame> out) override {
    // The whole input is copied before any output is written, so both spans may name the same
    // memory; 40000.0 enters as 32767.
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      pcm[i] = static_cast<spx_int16_t>(std::lrint(suppressor_clamp16(in[i])));
    speex_preprocess_run(st, pcm.data());
    for (std::size_t i = 0; i < kSuppressorFrame; ++i) out[i] = static_cast<float>(pcm[i]);
  }
};

}  // namespace

NoiseSuppressor::NoiseSuppressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
NoiseSuppressor::NoiseSuppressor(NoiseSuppressor&&) noexcept = default;
NoiseSuppressor& NoiseSuppressor::operator=(NoiseSuppressor&&) noexcept = default;
NoiseSuppressor::~NoiseSuppressor() = default;

std::expected<NoiseSuppressor, std::string> NoiseSuppressor::create() {
  auto state = std::make_unique<SpeexState>();
  state->st = speex_preprocess_state_init(static_cast<int>(kSuppressorFrame), 48000);
  if (!state->st) return std::unexpected(std::string("noise suppressor: cannot create its state"));
  int on = 1;
  int off = 0;
  // Voice-activity detection is off by default; asking for it off prints a warning to stderr.
  speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  return NoiseSuppressor(std::move(state));
}

void NoiseSuppressor::process(std::span<const float, kSuppressorFrame> in,
                              std::span<float, kSuppressorFrame> out) {
  // A moved-from instance holds no state and must not get here.
  state_->run(in, out);
}

}  // namespace krvn::voice::audio
