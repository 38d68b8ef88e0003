// Conversion of a mono stream between a device's rate and 48 kHz in pieces of any size: cubic
// 4-point Lagrange interpolation over fixed 10 ms input chunks, the remainder kept between
// calls. Equal rates pass samples through untouched. Belongs to one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace krvn::voice::audio {

class Resampler {
 public:
  // Pass-through.
  Resampler() = default;
  // Equal rates give a pass-through; a ratio that is not finite and positive is refused with
  // "resampler IN→OUT: <reason>".
  static std::expected<Resampler, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate);

  bool passthrough() const { return chunk_ == 0; }
  std::size_t chunk() const { return chunk_; }
  // Appends the converted samples to `out`.
  void resample(std::span<const float> in, std::vector<float>& out);
  // Back to the state right after creation.
  void reset();

 private:
  void step(const float* chunk, std::vector<float>& out);

  std::size_t chunk_ = 0;  // 0: pass-through
  double step_ = 1.0;      // input samples per output sample
  std::uint64_t produced_ = 0;
  std::uint64_t consumed_ = 0;
  float history_[3] = {0.0f, 0.0f, 0.0f};
  std::vector<float> pending_;
  std::vector<float> work_;     // history followed by one chunk
  std::vector<float> scratch_;  // one step's output
};

}  // namespace krvn::voice::audio
