// The speech noise suppressor behind one adapter: 10 ms frames of 480 samples at 48 kHz in
// 16-bit scale carried as floats. Denoise only: no voice-activity detection, no gain control,
// no dereverberation. One instance lives as long as the capture thread.
//
// The launcher's engine is speexdsp's preprocessor. Another engine (WebRTC's audio processing
// module, for the comparison in bench/) stands behind the same adapter through its State.
// Neither is of the RNNoise kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace krvn::voice::audio {

inline constexpr std::size_t kSuppressorFrame = 480;

// NaN becomes silence; the rest is clamped to the 16-bit range the engines work in.
float suppressor_clamp16(float x);

class NoiseSuppressor {
 public:
  // One engine's instance: a frame in, a frame out, both in 16-bit scale.
  struct State {
    virtual ~State() = default;
    virtual void run(std::span<const float, kSuppressorFrame> in,
                     std::span<float, kSuppressorFrame> out) = 0;
  };

  // speexdsp's preprocessor.
  static std::expected<NoiseSuppressor, std::string> create();
  explicit NoiseSuppressor(std::unique_ptr<State> state);
  NoiseSuppressor(NoiseSuppressor&&) noexcept;
  NoiseSuppressor& operator=(NoiseSuppressor&&) noexcept;
  ~NoiseSuppressor();

  void process(std::span<const float, kSuppressorFrame> in, std::span<float, kSuppressorFrame> out);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace krvn::voice::audio
