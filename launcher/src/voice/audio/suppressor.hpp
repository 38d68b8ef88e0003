// The speech noise suppressor behind one adapter: 10 ms frames of 480 samples at 48 kHz in
// 16-bit scale carried as floats. Denoise only: no voice-activity detection, no gain control,
// no dereverberation. One instance lives as long as the capture thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace krvn::voice::audio {

inline constexpr std::size_t kSuppressorFrame = 480;

class NoiseSuppressor {
 public:
  static std::expected<NoiseSuppressor, std::string> create();
  NoiseSuppressor(NoiseSuppressor&&) noexcept;
  NoiseSuppressor& operator=(NoiseSuppressor&&) noexcept;
  ~NoiseSuppressor();

  void process(std::span<const float, kSuppressorFrame> in, std::span<float, kSuppressorFrame> out);

 private:
  NoiseSuppressor() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace krvn::voice::audio
