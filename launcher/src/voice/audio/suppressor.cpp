#include "voice/audio/suppressor.hpp"

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace krvn::voice::audio {
namespace {

// NaN becomes silence; the rest is clamped to the 16-bit range both engines work in.
float clamp16(float x) { return std::isnan(x) ? 0.0f : std::clamp(x, -32768.0f, 32767.0f); }

}  // namespace

struct NoiseSuppressor::State {
  virtual ~State() = default;
  virtual void run(std::span<const float, kSuppressorFrame> in,
                   std::span<float, kSuppressorFrame> out) = 0;
};

namespace {

struct SpeexState final : NoiseSuppressor::State {
  SpeexPreprocessState* st = nullptr;
  std::array<spx_int16_t, kSuppressorFrame> pcm{};
  ~SpeexState() override {
    if (st) speex_preprocess_state_destroy(st);
  }
  void run(std::span<const float, kSuppressorFrame> in,
           std::span<float, kSuppressorFrame> out) override {
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      pcm[i] = static_cast<spx_int16_t>(std::lrint(clamp16(in[i])));
    speex_preprocess_run(st, pcm.data());
    for (std::size_t i = 0; i < kSuppressorFrame; ++i) out[i] = static_cast<float>(pcm[i]);
  }
};

struct WebrtcState final : NoiseSuppressor::State {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  std::array<float, kSuppressorFrame> frame{};
  void run(std::span<const float, kSuppressorFrame> in,
           std::span<float, kSuppressorFrame> out) override {
    for (std::size_t i = 0; i < kSuppressorFrame; ++i) frame[i] = clamp16(in[i]) / 32768.0f;
    float* channel = frame.data();
    const webrtc::StreamConfig mono(48000, 1);
    if (apm->ProcessStream(&channel, mono, mono, &channel) != webrtc::AudioProcessing::kNoError) {
      std::fill(frame.begin(), frame.end(), 0.0f);  // never pass on noise it was meant to remove
    }
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      out[i] = std::clamp(frame[i], -1.0f, 1.0f) * 32768.0f;
  }
};

}  // namespace

std::string_view suppressor_name(SuppressorEngine engine) {
  return engine == SuppressorEngine::Webrtc ? "webrtc-audio-processing" : "speexdsp";
}

NoiseSuppressor::NoiseSuppressor(NoiseSuppressor&&) noexcept = default;
NoiseSuppressor& NoiseSuppressor::operator=(NoiseSuppressor&&) noexcept = default;
NoiseSuppressor::~NoiseSuppressor() = default;

std::expected<NoiseSuppressor, std::string> NoiseSuppressor::create(SuppressorEngine engine) {
  NoiseSuppressor out;
  if (engine == SuppressorEngine::Speex) {
    auto state = std::make_unique<SpeexState>();
    state->st = speex_preprocess_state_init(static_cast<int>(kSuppressorFrame), 48000);
    if (!state->st)
      return std::unexpected(std::string("noise suppressor: cannot create its state"));
    int on = 1;
    int off = 0;
    // Voice-activity detection is off by default; asking for it off prints a warning to stderr.
    speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state->st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    out.state_ = std::move(state);
    return out;
  }
  auto state = std::make_unique<WebrtcState>();
  state->apm.reset(webrtc::AudioProcessing::Create());
  if (!state->apm) return std::unexpected(std::string("noise suppressor: cannot create its state"));
  // Only the suppressor: the module's filter, echo canceller and gain control stay off.
  auto* ns = state->apm->noise_suppression();
  if (ns->set_level(webrtc::NoiseSuppression::kHigh) != 0 || ns->Enable(true) != 0) {
    return std::unexpected(std::string("noise suppressor: cannot configure it"));
  }
  state->apm->high_pass_filter()->Enable(false);
  state->apm->gain_control()->Enable(false);
  out.state_ = std::move(state);
  return out;
}

void NoiseSuppressor::process(std::span<const float, kSuppressorFrame> in,
                              std::span<float, kSuppressorFrame> out) {
  state_->run(in, out);
}

}  // namespace krvn::voice::audio
