/*
 * Runs WebRTC's audio processing module as a NoiseSuppressor state: each frame is scaled from
 * 16-bit range to floats in -1..1, processed in place as 48 kHz mono and scaled back.
 */
#include "webrtc_suppressor.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <memory>

namespace krvn::voice::audio {
namespace {

struct WebrtcState final : NoiseSuppressor::State {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  std::array<float, kSuppressorFrame> frame{};
  void run(std::span<const float, kSuppressorFrame> in,
           std::span<float, kSuppressorFrame> out) override {
    // A sample of 16384 becomes 0.5 here and, if left unchanged, 16384 again on the way out.
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      frame[i] = suppressor_clamp16(in[i]) / 32768.0f;
    float* channel = frame.data();
    // This describes 10 ms, or 480 samples; ProcessStream gets no other length, so
    // kSuppressorFrame must not be smaller.
    const webrtc::StreamConfig mono(48000, 1);
    if (apm->ProcessStream(&channel, mono, mono, &channel) != webrtc::AudioProcessing::kNoError) {
      std::fill(frame.begin(), frame.end(), 0.0f);  // never pass on noise it was meant to remove
    }
    // The clamp bounds overshoot: 1.2 leaves as 32768, not 39321.6.
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      out[i] = std::clamp(frame[i], -1.0f, 1.0f) * 32768.0f;
  }
};

}  // namespace

std::expected<NoiseSuppressor, std::string> create_webrtc_suppressor() {
  auto state = std::make_unique<WebrtcState>();
  state->apm.reset(webrtc::AudioProcessing::Create());
  // run() uses apm unchecked, so a state without one must not leave this function.
  if (!state->apm) return std::unexpected(std::string("noise suppressor: cannot create its state"));
  // Only the suppressor: the module's filter, echo canceller and gain control stay off.
  auto* ns = state->apm->noise_suppression();
  // Both calls return 0 on success; on failure the early return frees the module along with state.
  if (ns->set_level(webrtc::NoiseSuppression::kHigh) != 0 || ns->Enable(true) != 0) {
    return std::unexpected(std::string("noise suppressor: cannot configure it"));
  }
  state->apm->high_pass_filter()->Enable(false);
  state->apm->gain_control()->Enable(false);
  return NoiseSuppressor(std::move(state));
}

}  // namespace krvn::voice::audio
