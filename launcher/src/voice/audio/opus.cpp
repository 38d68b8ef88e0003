/*
 * Wraps libopus encoder and decoder states in move-only owners and turns its negative return codes
 * into std::expected errors or a count of zero. Both are made by create(), which hands the raw
 * state to a unique_ptr; the other methods use that pointer unchecked, so an object must come from
 * create() and not be moved from. Codec state carries over from one call to the next, so each
 * stream needs its own object and its packets in order.
 */
#include "voice/audio/opus.hpp"

#include <opus/opus.h>

#include <algorithm>

#include <fmt/format.h>

namespace krvn::voice::audio {

void VoiceEncoder::Free::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void VoiceDecoder::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

std::expected<VoiceEncoder, std::string> VoiceEncoder::create(std::uint32_t bitrate) {
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  if (!raw || err != OPUS_OK) {
    if (raw) opus_encoder_destroy(raw);
    return std::unexpected(fmt::format("opus_encoder_create failed: {}", err));
  }
  VoiceEncoder out;
  // Owned from here on, so the settings below can use the raw pointer without any cleanup path.
  out.enc_.reset(raw);
  // The results of the setting calls are not needed: defaults stand where one is refused.
  (void)opus_encoder_ctl(raw, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  (void)opus_encoder_ctl(raw, OPUS_SET_COMPLEXITY(6));
  (void)opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(0));
  out.set_bitrate(bitrate);
  return out;
}

// The clamp keeps a large unsigned value from turning negative in the cast to opus_int32.
void VoiceEncoder::set_bitrate(std::uint32_t bitrate) {
  (void)opus_encoder_ctl(enc_.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(
                                         std::min<std::uint32_t>(bitrate, 0x7fffffff))));
}

std::uint32_t VoiceEncoder::bitrate() const {
  opus_int32 value = 0;
  (void)opus_encoder_ctl(enc_.get(), OPUS_GET_BITRATE(&value));
  return static_cast<std::uint32_t>(value);
}

void VoiceEncoder::reset() { (void)opus_encoder_ctl(enc_.get(), OPUS_RESET_STATE); }

std::expected<std::size_t, std::string> VoiceEncoder::encode(
    std::span<const float, kOpusFrame> frame, std::span<std::uint8_t, kMaxOpusBytes> out) {
  const opus_int32 n = opus_encode_float(enc_.get(), frame.data(), static_cast<int>(kOpusFrame),
                                         out.data(), static_cast<opus_int32>(out.size()));
  if (n < 0) return std::unexpected(fmt::format("opus_encode_float failed: {}", n));
  return static_cast<std::size_t>(n);
}

std::expected<VoiceDecoder, std::string> VoiceDecoder::create() {
  int err = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(48000, 1, &err);
  if (!raw || err != OPUS_OK) {
    if (raw) opus_decoder_destroy(raw);
    return std::unexpected(fmt::format("opus_decoder_create failed: {}", err));
  }
  VoiceDecoder out;
  out.dec_.reset(raw);
  return out;
}

std::expected<std::size_t, int> VoiceDecoder::decode(std::span<const std::uint8_t> packet,
                                                     std::span<float> out) {
  // The cap is 5760 samples, 120 ms at 48 kHz, the longest packet Opus allows. A smaller `out`
  // makes libopus return an error for a packet that does not fit, not a truncated result.
  const int cap = static_cast<int>(std::min(out.size(), kMaxDecode));
  const int n = opus_decode_float(dec_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                  out.data(), cap, 0);
  if (n < 0) return std::unexpected(n);
  return static_cast<std::size_t>(n);
}

std::size_t VoiceDecoder::conceal(std::size_t samples, std::span<float> out) {
  // For concealment libopus takes the frame size as the length of the gap, and it must be a
  // multiple of 2.5 ms, here 120 samples: 960 works, while 500 is refused and yields 0.
  samples = std::min({samples, out.size(), kMaxDecode});
  if (samples == 0) return 0;
  const int n = opus_decode_float(dec_.get(), nullptr, 0, out.data(), static_cast<int>(samples), 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void VoiceDecoder::reset() { (void)opus_decoder_ctl(dec_.get(), OPUS_RESET_STATE); }

std::size_t packet_samples(std::span<const std::uint8_t> packet) {
  constexpr std::size_t kDefault = 960;
  if (packet.empty()) return kDefault;
  // Reads only the packet's header and needs no decoder, so the duration is known before decoding.
  // Three 20 ms frames in one packet give 2880.
  const int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), 48000);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxDecode) return kDefault;
  return static_cast<std::size_t>(n);
}

}  // namespace krvn::voice::audio
