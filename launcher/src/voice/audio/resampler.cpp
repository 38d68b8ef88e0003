#include "voice/audio/resampler.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace krvn::voice::audio {
namespace {

// Through y0..y3 at -1, 0, 1, 2, evaluated at f in [0, 1).
float lagrange(float y0, float y1, float y2, float y3, double f) {
  const double a = -f * (f - 1.0) * (f - 2.0) / 6.0;
  const double b = (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0;
  const double c = -(f + 1.0) * f * (f - 2.0) / 2.0;
  const double d = (f + 1.0) * f * (f - 1.0) / 6.0;
  return static_cast<float>(a * y0 + b * y1 + c * y2 + d * y3);
}

}  // namespace

std::expected<Resampler, std::string> Resampler::create(std::uint32_t in_rate,
                                                        std::uint32_t out_rate) {
  if (in_rate == out_rate) return Resampler{};
  const double ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  if (!std::isfinite(ratio) || ratio <= 0.0) {
    return std::unexpected(fmt::format("resampler {}\u2192{}: ratio {} is not finite and positive",
                                       in_rate, out_rate, ratio));
  }
  Resampler r;
  r.chunk_ = std::max<std::size_t>(in_rate / 100, 1);
  r.step_ = 1.0 / ratio;
  r.pending_.reserve(4 * r.chunk_);
  r.work_.resize(r.chunk_ + 3);
  r.scratch_.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(r.chunk_) * ratio)) + 2);
  return r;
}

void Resampler::reset() {
  pending_.clear();
  produced_ = 0;
  consumed_ = 0;
  std::fill(std::begin(history_), std::end(history_), 0.0f);
}

void Resampler::step(const float* chunk, std::vector<float>& out) {
  // work_[k + 3] is chunk sample k; the three before it are the previous chunk's last ones.
  std::copy(std::begin(history_), std::end(history_), work_.begin());
  std::copy_n(chunk, chunk_, work_.begin() + 3);
  scratch_.clear();
  const auto last = static_cast<double>(chunk_) - 3.0;  // the newest i with i + 2 in the chunk
  for (;;) {
    // Two samples behind the input, so the four points are always at hand.
    const double p = static_cast<double>(produced_) * step_ - static_cast<double>(consumed_) - 2.0;
    const double i = std::floor(p);
    if (i > last) break;
    const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + 3);  // x[i] in work_
    scratch_.push_back(lagrange(work_[at - 1], work_[at], work_[at + 1], work_[at + 2], p - i));
    ++produced_;
  }
  consumed_ += chunk_;
  std::copy_n(work_.begin() + static_cast<std::ptrdiff_t>(chunk_), 3, std::begin(history_));
  out.insert(out.end(), scratch_.begin(), scratch_.end());
}

void Resampler::resample(std::span<const float> in, std::vector<float>& out) {
  if (passthrough()) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // Only a chunk's remainder is kept: whole chunks are read where they lie, so a long input
  // (the capture ring after a stall) never grows the buffer.
  std::size_t at = 0;
  if (!pending_.empty()) {
    const std::size_t fill = std::min(chunk_ - pending_.size(), in.size());
    pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(fill));
    at = fill;
    if (pending_.size() < chunk_) return;
    step(pending_.data(), out);
    pending_.clear();
  }
  for (; in.size() - at >= chunk_; at += chunk_) step(in.data() + at, out);
  pending_.insert(pending_.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
}

}  // namespace krvn::voice::audio
