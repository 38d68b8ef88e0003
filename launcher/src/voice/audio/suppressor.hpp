// The speech noise suppressor behind one adapter: 10 ms frames of 480 samples at 48 kHz in
// 16-bit scale carried as floats. Denoise only: no voice-activity detection, no gain control,
// no dereverberation. One instance lives as long as the capture thread.
//
// Two engines can stand behind it: speexdsp's preprocessor (the launcher's) and WebRTC's audio
// processing module, kept for the comparison in bench/. Neither is of the RNNoise kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace krvn::voice::audio {

inline constexpr std::size_t kSuppressorFrame = 480;

enum class SuppressorEngine : std::uint8_t { Speex, Webrtc };
std::string_view suppressor_name(SuppressorEngine engine);

class NoiseSuppressor {
 public:
  static std::expected<NoiseSuppressor, std::string> create(
      SuppressorEngine engine = SuppressorEngine::Speex);
  NoiseSuppressor(NoiseSuppressor&&) noexcept;
  NoiseSuppressor& operator=(NoiseSuppressor&&) noexcept;
  ~NoiseSuppressor();

  void process(std::span<const float, kSuppressorFrame> in, std::span<float, kSuppressorFrame> out);

  struct State;

 private:
  NoiseSuppressor() = default;
  std::unique_ptr<State> state_;
};

}  // namespace krvn::voice::audio
