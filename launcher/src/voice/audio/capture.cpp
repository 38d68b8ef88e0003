/*
 * Turns samples from the capture ring into encoded voice packets for the network and, during a
 * microphone test, into frames looped back to the mixer. capture_thread_main builds a
 * CapturePipeline and calls run_once until it is told to stop. A pass takes control messages,
 * drains the ring, checks the gate, resamples to 48 kHz and feeds frame_10ms, and two of its
 * frames make one Opus frame for frame_20ms. The gate and transmission state carries over between
 * passes and is used without a lock, so the pipeline must stay on one thread; settings arrive
 * through atomics in AudioShared.
 */
#include "voice/audio/capture.hpp"
#include "voice/audio/priority.hpp"

#include "logging/logging.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::voice::audio {
namespace {
constexpr std::string_view kCaptureTarget = "krvn_launcher_lib::voice::capture";
constexpr std::size_t kHalf = kOpusFrame / 2;
// Shares a field with the payload length, which must therefore stay below 0x2000 (8192).
constexpr std::uint64_t kLastFlag = 0x2000;
}  // namespace

// The encoder and the suppressor can fail to start, so both are made before the constructor runs
// and no half-built pipeline exists.
std::expected<std::unique_ptr<CapturePipeline>, std::string> CapturePipeline::create(
    std::shared_ptr<AudioShared> audio, std::shared_ptr<CaptureControls> control,
    MonotonicClock clock) {
  auto net = VoiceEncoder::create(audio->bitrate.load());
  if (!net) return std::unexpected(net.error());
  auto ns = NoiseSuppressor::create();
  if (!ns) return std::unexpected(ns.error());
  return std::unique_ptr<CapturePipeline>(new CapturePipeline(
      std::move(audio), std::move(control), std::move(clock), std::move(*net), std::move(*ns)));
}

CapturePipeline::CapturePipeline(std::shared_ptr<AudioShared> audio,
                                 std::shared_ptr<CaptureControls> control, MonotonicClock clock,
                                 VoiceEncoder net, NoiseSuppressor ns)
    : audio_(std::move(audio)), control_(std::move(control)), clock_(std::move(clock)),
      ns_(std::move(ns)), net_(std::move(net)), net_bitrate_(audio_->bitrate.load()),
      last_frame_(clock_()) {
  input_.reserve(9600);
  resampled_.reserve(9600);
}

void CapturePipeline::event(std::uint8_t value) { (void)audio_->audio_events->send(value); }

// Makes one pass without parking; the returned Step tells the caller whether to run again, how to
// wait, or to leave.
CapturePipeline::Step CapturePipeline::run_once() {
  // 1. Control messages, without waiting.
  while (auto msg = control_->try_receive()) {
    if (msg->kind == CaptureControl::Kind::Attach) {
      auto r = Resampler::create(msg->rate, 48000);
      if (r) {
        resampler_ = std::move(*r);
      } else {
        KRVN_WARN(kCaptureTarget, "voice: {}; capture runs unresampled", r.error());
        resampler_ = Resampler{};
      }
      // Room for all the ring can hold, so no pass grows the buffers: a stall drains at most
      // one ring of device samples, which make at most that much at 48 kHz plus a frame.
      const std::size_t most = msg->ring.ring->capacity();
      input_.reserve(most);
      // The division rounds up: 4411 samples at 44100 Hz come to 4801.1 at 48 kHz and count as
      // 4802. The max guards against a rate of zero.
      resampled_.reserve(kSuppressorFrame +
                         (most * 48000 + msg->rate - 1) / std::max<std::uint32_t>(msg->rate, 1) + 4);
      ring_ = std::move(msg->ring);
    } else {
      ring_.reset();
    }
    // Leftover samples belong to the previous stream and must not be joined to the next one's.
    resampled_.clear();
  }
  // Tested after the loop, so queued messages are handled first, and an open transmission still
  // gets its last packet.
  if (control_->drained()) {
    finish_transmission();
    return Step::Exit;
  }
  // 2. Drain.
  const std::size_t waiting = ring_ ? ring_->ring->occupied() : 0;
  if (waiting == 0) {
    // 6. Idle.
    if (transmitting_ && clock_() - last_frame_ > kIdleEnd) finish_transmission();
    if (ring_) return Step::ParkShort;
    // Without a stream only a transmission still to be ended needs the clock.
    return transmitting_ ? Step::ParkLong : Step::Wait;
  }
  input_.resize(waiting);
  // pop may return fewer samples than were waiting, so the buffer is cut to what really came.
  input_.resize(ring_->ring->pop(input_.data(), waiting));
  // 3. Gate pre-check.
  const bool ptt_idle = !audio_->ptt.load() && !held_ && !release_;
  // Held or tailing push-to-talk keeps the gate open, as do transmitting_ and loop_, so that
  // frame_20ms can still send their closing frames. Otherwise the drained samples are discarded
  // unconverted.
  const bool wanted = audio_->mic_test.load() || transmitting_ || loop_.has_value() ||
                      (audio_->session_attached.load() && audio_->input_gain.load() > 0.0f && !ptt_idle);
  if (!wanted) {
    if (!reset_pending_) {
      resampled_.clear();
      half_ = false;
    }
    held_ = false;
    release_.reset();
    reset_pending_ = true;
    return Step::Again;
  }
  // 4. Convert.
  if (reset_pending_) resampler_.reset();
  resampler_.resample(input_, resampled_);
  // 5. Frames.
  std::size_t used = 0;
  while (resampled_.size() - used >= kSuppressorFrame) {
    frame_10ms(resampled_.data() + used);
    used += kSuppressorFrame;
  }
  // What is shorter than a frame stays for the next pass: with 480-sample frames, 1000 samples
  // make two frames and leave 40.
  resampled_.erase(resampled_.begin(), resampled_.begin() + static_cast<std::ptrdiff_t>(used));
  reset_pending_ = false;
  return Step::Again;
}

void CapturePipeline::frame_10ms(const float* samples) {
  // The settings are read once, so that the whole frame follows one view of them.
  const Instant now = clock_();
  last_frame_ = now;
  const bool mic_test = audio_->mic_test.load();
  const bool attached = audio_->session_attached.load();
  const float gain = audio_->input_gain.load();
  const bool ptt = audio_->ptt.load();

  bool open = false;
  if (ptt) {
    held_ = true;
    release_.reset();
    open = true;
  } else if (held_) {
    held_ = false;
    // The first frame after the key is let go still passes and starts the tail, which keeps the
    // gate open until kReleaseTail has elapsed. A new press cancels it.
    release_ = now;
    open = true;
  } else if (release_) {
    // A clock reading before the release counts as no time elapsed.
    const auto since = now < *release_ ? Instant::duration::zero() : now - *release_;
    open = since < kReleaseTail;
    if (!open) release_.reset();
  }
  const bool transmit = open && attached && gain > 0.0f && !mic_test;
  // A frame that will not be sent is still processed while transmitting_ or loop_ is set, because
  // each must be closed with one more frame.
  if (!mic_test && !transmitting_ && !loop_ && !transmit) {
    half_ = false;
    return;
  }
  std::array<float, kSuppressorFrame> y{};
  for (std::size_t i = 0; i < kSuppressorFrame; ++i) {
    const float x = samples[i] * gain;
    // The suppressor gets floats on the 16-bit scale: 0.5 becomes 16383.5, and its output is
    // divided back below.
    y[i] = x * 32767.0f;
  }
  std::array<float, kSuppressorFrame> z{};
  ns_.process(y, z);
  float* half = frame_.data() + (half_ ? kHalf : 0);
  if (first_frame_done_) {
    for (std::size_t i = 0; i < kSuppressorFrame; ++i) half[i] = z[i] / 32767.0f;
  } else {
    // The suppressor's first frame is still settling: it goes out as silence.
    first_frame_done_ = true;
    std::fill_n(half, kSuppressorFrame, 0.0f);
  }
  if (!half_) {
    half_ = true;
    return;
  }
  half_ = false;
  frame_20ms(transmit, mic_test);
}

// Both flags come from the second half of the frame, so a gate change between the halves applies
// to the whole frame.
void CapturePipeline::frame_20ms(bool transmit, bool mic_test) {
  const std::span<const float, kOpusFrame> pcm(frame_);
  // The loopback encoder is made at the first test frame, and a failed creation is tried again at
  // the next. When the test ends, one final frame is encoded and the encoder is dropped.
  if (mic_test || loop_) {
    if (!loop_) {
      auto created = VoiceEncoder::create(net_bitrate_);
      if (created) {
        loop_ = std::move(*created);
      } else {
        KRVN_WARN(kCaptureTarget, "voice: loopback encoder: {}", created.error());
      }
    }
    if (loop_) {
      if (auto n = loop_->encode(pcm, encoded_)) {
        // Copied into the mixer's queue where it lies.
        (void)audio_->mixer_frames->send(VoiceFrameView{std::span<const std::uint8_t>(encoded_.data(), *n),
                                                        loop_seq_, kLoopbackSession, !mic_test});
        loop_seq_ += 2;
      }
      if (!mic_test) loop_.reset();
    }
  }
  const std::uint32_t bitrate = audio_->bitrate.load();
  if (bitrate != net_bitrate_) {
    net_bitrate_ = bitrate;
    net_.set_bitrate(bitrate);
  }
  // When the gate closes, the current frame goes out as the last one, followed by event 0. When it
  // opens, the encoder is reset first, so nothing of the previous transmission colours the new
  // one.
  if (!transmit && transmitting_) {
    send_voice_frame(true);
    transmitting_ = false;
    event(0);
  } else if (transmit) {
    if (!transmitting_) {
      net_.reset();
      transmitting_ = true;
      event(1);
    }
    send_voice_frame(false);
  }
}

void CapturePipeline::send_voice_frame(bool last) {
  auto n = net_.encode(std::span<const float, kOpusFrame>(frame_), encoded_);
  // A frame that fails to encode uses up no sequence number.
  if (!n) {
    KRVN_WARN(kCaptureTarget, "voice: {}", n.error());
    return;
  }
  Bytes packet;
  packet.reserve(*n + 8);
  packet.push_back(0x80);
  write_voice_varint(packet, net_seq_);
  // A 100-byte payload is written as 100, or as 8292 when it is the last.
  write_voice_varint(packet, *n | (last ? kLastFlag : 0));
  packet.insert(packet.end(), encoded_.begin(), encoded_.begin() + static_cast<std::ptrdiff_t>(*n));
  net_seq_ += 2;  // a dropped packet still uses up its number
  // The sender is copied under the lock and used after it, so the mutex is not held while sending.
  OutgoingSender sender;
  {
    std::lock_guard lock(audio_->network_mutex);
    if (!audio_->network) return;
    sender = audio_->network;
  }
  if (sender.try_send(Outgoing{static_cast<std::uint16_t>(MsgType::UDPTunnel), std::move(packet)})) return;
  const std::uint32_t before = drops_++;
  // Warns at the 1st, 51st and 101st drop and so on, to keep a long jam from flooding the log.
  if (before % 50 == 0) {
    KRVN_EVENT(logging::Level::Warn, kCaptureTarget,
               (std::vector<logging::LogField>{{"dropped", std::to_string(drops_)}}),
               "voice: network queue full, dropping audio");
  }
}

// No fresh audio exists at this point, so the closing packet carries silence in place of whatever
// frame_ still holds. With no transmission open, only the half frame is dropped.
void CapturePipeline::finish_transmission() {
  if (transmitting_) {
    frame_.fill(0.0f);
    send_voice_frame(true);
    transmitting_ = false;
    event(0);
  }
  half_ = false;
}

void capture_thread_main(std::shared_ptr<AudioShared> audio, std::shared_ptr<CaptureControls> control) {
  (void)raise_audio_priority("voice-capture");
  auto pipeline = CapturePipeline::create(audio, control);
  if (!pipeline) {
    KRVN_ERROR(kCaptureTarget, "voice: capture pipeline unavailable: {}", pipeline.error());
    return;
  }
  auto& p = **pipeline;
  // An Attach must end a wait without a limit; the stop wakes the parker itself.
  control->wake_on_send(std::shared_ptr<Parker>(audio, &audio->capture_parker));
  bool running = true;
  while (running && !audio->stop.load()) {
    switch (p.run_once()) {
      case CapturePipeline::Step::Exit:
        running = false;
        break;
      case CapturePipeline::Step::Again: break;
      case CapturePipeline::Step::ParkShort:
        audio->capture_parker.park_for(std::chrono::milliseconds(20));
        break;
      case CapturePipeline::Step::ParkLong:
        audio->capture_parker.park_for(std::chrono::milliseconds(100));
        break;
      case CapturePipeline::Step::Wait:
        if (!audio->stop.load()) audio->capture_parker.park();
        break;
    }
  }
  control->wake_on_send(nullptr);
  // Step::Exit has already ended the transmission inside run_once; a stop has not.
  if (running) p.finish_transmission();
}

}  // namespace krvn::voice::audio
