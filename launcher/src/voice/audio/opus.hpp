// libopus at the engine's fixed format: 48 kHz mono, 20 ms frames of 960 samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct OpusEncoder;
struct OpusDecoder;

namespace krvn::voice::audio {

inline constexpr std::size_t kOpusFrame = 960;
inline constexpr std::size_t kMaxOpusBytes = 1275;
inline constexpr std::size_t kMaxDecode = 5760;

class VoiceEncoder {
 public:
  // 48 kHz mono, VOIP, voice signal, complexity 6, no in-band FEC, then `bitrate`; or
  // "opus_encoder_create failed: N".
  static std::expected<VoiceEncoder, std::string> create(std::uint32_t bitrate);
  void set_bitrate(std::uint32_t bitrate);
  std::uint32_t bitrate() const;
  // Back to a fresh encoder with the same settings.
  void reset();
  // One 20 ms frame into `out` (at most 1275 bytes): the byte count, or
  // "opus_encode_float failed: N".
  std::expected<std::size_t, std::string> encode(std::span<const float, kOpusFrame> frame,
                                                 std::span<std::uint8_t, kMaxOpusBytes> out);

 private:
  struct Free {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, Free> enc_;
};

class VoiceDecoder {
 public:
  // 48 kHz mono; an error text when libopus refuses.
  static std::expected<VoiceDecoder, std::string> create();
  // Decodes one packet into `out`: the sample count, or the libopus error code (negative).
  std::expected<std::size_t, int> decode(std::span<const std::uint8_t> packet, std::span<float> out);
  // Loss concealment for `samples` samples (without a packet).
  std::size_t conceal(std::size_t samples, std::span<float> out);
  void reset();

 private:
  struct Free {
    void operator()(OpusDecoder* d) const;
  };
  std::unique_ptr<OpusDecoder, Free> dec_;
};

// The packet's duration in samples at 48 kHz from its table of contents; 960 for an empty or
// unreadable packet, a count of 0 or one above 5760.
std::size_t packet_samples(std::span<const std::uint8_t> packet);

}  // namespace krvn::voice::audio
