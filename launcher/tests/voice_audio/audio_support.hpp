// Opus packets and sample runs for the audio tests.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/audio/opus.hpp"
#include "voice/net/packet.hpp"

namespace krvn::voice::audio::test {

// `from` is the index of the first sample in the whole run: blocks made with from = 0, 960, 1920
// join without a jump in phase.
inline std::vector<float> tone(std::size_t n, double freq = 440, double level = 0.5,
                               double rate = 48000, std::size_t from = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(level * std::sin(2 * std::numbers::pi * freq * double(from + i) / rate));
  }
  return out;
}

// `count` consecutive 20 ms packets of a tone from one encoder.
inline std::vector<Bytes> opus_packets(std::size_t count, double level = 0.5) {
  // One encoder serves the whole run because Opus carries state from packet to packet; the result
  // is meant to be decoded in order.
  auto enc = VoiceEncoder::create(32000);
  std::vector<Bytes> out;
  std::array<std::uint8_t, kMaxOpusBytes> buf{};
  for (std::size_t i = 0; i < count; ++i) {
    auto pcm = tone(kOpusFrame, 440, level, 48000, i * kOpusFrame);
    auto n = enc->encode(std::span<const float, kOpusFrame>(pcm.data(), kOpusFrame), buf);
    // The buffer is reused, so just the *n bytes written for this packet are copied out.
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

// The defaults give an ordinary mid-speech frame; pass last = true to end a transmission.
inline VoicePacket frame(Bytes payload, std::uint64_t seq, std::uint32_t session = 7, bool last = false) {
  VoicePacket p;
  p.payload = std::move(payload);
  p.sequence = seq;
  p.session = session;
  p.last = last;
  return p;
}

// A sum of squares, not a mean: compare it only between spans of equal length.
inline double energy(std::span<const float> xs) {
  double e = 0;
  for (float x : xs) e += double(x) * x;
  return e;
}

}  // namespace krvn::voice::audio::test
