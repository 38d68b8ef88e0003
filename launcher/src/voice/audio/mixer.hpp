// The "voice-mixer" thread: every incoming packet goes to its speaker's jitter buffer; every
// 10 ms block mixes the speakers with their gains, applies the output gain and a soft clip,
// converts to the device rate and fills the playback ring to a depth that grows with underruns.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "voice/audio/frame_queue.hpp"
#include "voice/audio/jitter.hpp"
#include "voice/audio/resampler.hpp"
#include "voice/audio/ring.hpp"

namespace krvn::voice {
struct AudioShared;
template <class T>
class Mailbox;
}  // namespace krvn::voice

namespace krvn::voice::audio {

struct MixerControl {
  enum class Kind : std::uint8_t { NewOutput, OutputClosed, ClearSpeakers } kind{};
  std::uint32_t rate = 0;   // NewOutput: device rate
  std::uint32_t depth = 0;  // NewOutput: silence already in the ring
  RingProducer ring;        // NewOutput
};

using MixerControls = Mailbox<MixerControl>;
using MixerFrames = VoiceFrameQueue;

// What a pass returns when only a message can bring work: no stream is open.
inline constexpr auto kUntilWoken = std::chrono::milliseconds::max();

// x above 0.8 in size bends towards 1.0 along a tanh, continuous with slope 1 at the knee.
float soft_clip(float x);

class Mixer {
 public:
  Mixer(std::shared_ptr<AudioShared> audio, std::shared_ptr<MixerControls> control,
        std::shared_ptr<MixerFrames> frames, Instant start);
  ~Mixer();

  // One pass of the loop; how long to park afterwards (kUntilWoken: until a message).
  std::chrono::milliseconds pass(Instant now);

  // What tests look at.
  bool has_output() const { return output_ != nullptr; }
  std::uint64_t target_depth() const;
  const Speakers& speakers() const { return speakers_; }

 private:
  struct Output;
  void control(Instant now);
  void adapt_depth(Instant now);
  // False when the block did not fit into the ring.
  bool produce_block(float output_gain);

  std::shared_ptr<AudioShared> audio_;
  std::shared_ptr<MixerControls> control_;
  std::shared_ptr<MixerFrames> frames_;
  std::unique_ptr<Output> output_;
  Speakers speakers_;
  Gains gains_;
  std::uint64_t gains_version_ = ~std::uint64_t{0};
  std::array<float, kBlock> mix_{};
  std::array<float, kBlock> block_{};
  std::vector<float> converted_;
  Instant housekeeping_;
  Instant last_now_{};
  bool frames_wake_ = false;  // frames wake the thread (no stream open)
};

void mixer_thread_main(std::shared_ptr<AudioShared> audio, std::shared_ptr<MixerControls> control,
                       std::shared_ptr<MixerFrames> frames);

}  // namespace krvn::voice::audio
