// The "voice-capture" thread: samples from the capture ring are converted to 48 kHz, scaled by
// the input gain, cleaned by the noise suppressor, gated by push-to-talk with its release tail,
// and sent as 20 ms Opus packets to the session (or looped back to the mixer in a mic test).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voice/audio/jitter.hpp"
#include "voice/audio/opus.hpp"
#include "voice/audio/resampler.hpp"
#include "voice/audio/ring.hpp"
#include "voice/audio/suppressor.hpp"

namespace krvn::voice {
struct AudioShared;
template <class T>
class Mailbox;
}  // namespace krvn::voice

namespace krvn::voice::audio {

struct CaptureControl {
  enum class Kind : std::uint8_t { Attach, Detach } kind{};
  RingConsumer ring;      // Attach
  std::uint32_t rate = 0;  // Attach: the device rate
};

using CaptureControls = Mailbox<CaptureControl>;
using MonotonicClock = std::function<Instant()>;

inline constexpr auto kReleaseTail = std::chrono::milliseconds(150);
inline constexpr auto kIdleEnd = std::chrono::milliseconds(200);

class CapturePipeline {
 public:
  // Wait: nothing to do until a control message (no stream, no transmission to end).
  enum class Step : std::uint8_t { Again, ParkShort, ParkLong, Wait, Exit };

  // The network encoder at the shared bitrate and the suppressor; an error text when either
  // cannot be made.
  static std::expected<std::unique_ptr<CapturePipeline>, std::string> create(
      std::shared_ptr<AudioShared> audio, std::shared_ptr<CaptureControls> control,
      MonotonicClock clock = SteadyClock::now);

  // One pass of the loop, without the park.
  Step run_once();
  // Ends a transmission under way with a silent packet marked last.
  void finish_transmission();

  bool transmitting() const { return transmitting_; }
  std::uint64_t network_sequence() const { return net_seq_; }
  std::uint32_t drops() const { return drops_; }
  bool ring_attached() const { return ring_.has_value(); }

 private:
  CapturePipeline(std::shared_ptr<AudioShared> audio, std::shared_ptr<CaptureControls> control,
                  MonotonicClock clock, VoiceEncoder net, NoiseSuppressor ns);
  void frame_10ms(const float* samples);
  void frame_20ms(bool transmit, bool mic_test);
  void send_voice_frame(bool last);
  void event(std::uint8_t value);

  std::shared_ptr<AudioShared> audio_;
  std::shared_ptr<CaptureControls> control_;
  MonotonicClock clock_;
  std::optional<RingConsumer> ring_;
  Resampler resampler_;
  std::vector<float> input_;
  std::vector<float> resampled_;
  bool reset_pending_ = true;
  NoiseSuppressor ns_;
  bool first_frame_done_ = false;
  std::array<float, kOpusFrame> frame_{};
  bool half_ = false;
  VoiceEncoder net_;
  std::uint32_t net_bitrate_;
  std::optional<VoiceEncoder> loop_;
  std::uint64_t net_seq_ = 0;
  std::uint64_t loop_seq_ = 0;
  std::uint32_t drops_ = 0;
  bool transmitting_ = false;
  bool held_ = false;
  std::optional<Instant> release_;
  Instant last_frame_;
  std::array<std::uint8_t, kMaxOpusBytes> encoded_{};
};

void capture_thread_main(std::shared_ptr<AudioShared> audio, std::shared_ptr<CaptureControls> control);

}  // namespace krvn::voice::audio
