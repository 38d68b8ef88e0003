/*
 * Runs voice playback on one thread. A pass handles control messages, refreshes the gains, files
 * waiting frames with their speakers, then mixes 10 ms blocks until the playback ring reaches its
 * target depth. That target starts at the depth given with the stream and deepens when the shared
 * underrun counter moves. State tied to one stream lives in Output, which control() swaps before
 * the rest of the pass looks at output_. Between passes the thread parks, for up to 20 ms with a
 * stream and until a message without one.
 */
#include "voice/audio/mixer.hpp"
#include "voice/audio/priority.hpp"

#include <cmath>

#include "logging/logging.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::voice::audio {
namespace {
constexpr std::string_view kMixerTarget = "krvn_launcher_lib::voice::mixer";
// Bounds one pass to 160 ms of audio, so control messages and new frames get their turn even when
// the target is not reached.
constexpr std::size_t kBlocksPerPass = 16;
constexpr auto kHousekeeping = std::chrono::seconds(5);
constexpr auto kStoppedLimit = std::chrono::seconds(30);
constexpr auto kDepthGrace = std::chrono::milliseconds(500);
}  // namespace

float soft_clip(float x) {
  const float a = std::fabs(x);
  // The negated test also sends NaN down the early return. Above the knee, 1.0 becomes 0.8 + 0.2 *
  // tanh(1), about 0.952.
  if (!(a > 0.8f)) return x;
  return std::copysign(0.8f + 0.2f * std::tanh((a - 0.8f) / 0.2f), x);
}

struct Mixer::Output {
  RingProducer ring;
  std::uint32_t rate = 0;
  Resampler resampler;
  std::uint64_t target = 0;
  Instant started;
  std::uint32_t underruns_seen = 0;
  // Hundredths of a sample still owed when the rate does not divide by 100.
  std::uint32_t silence_remainder = 0;
  bool reset_pending = true;
};

Mixer::Mixer(std::shared_ptr<AudioShared> audio, std::shared_ptr<MixerControls> control,
             std::shared_ptr<MixerFrames> frames, Instant start)
    : audio_(std::move(audio)), control_(std::move(control)), frames_(std::move(frames)),
      housekeeping_(start) {
  // 10 ms at 192 kHz is 1920 samples, so blocks up to that rate normally fit without allocating.
  converted_.reserve(2048);
}

// The frames' mailbox belongs to the shared state that the wake keeps alive.
Mixer::~Mixer() { frames_->wake_on_send(nullptr); }

std::uint64_t Mixer::target_depth() const { return output_ ? output_->target : 0; }

void Mixer::control(Instant now) {
  while (auto cmd = control_->try_receive()) {
    switch (cmd->kind) {
      case MixerControl::Kind::NewOutput: {
        auto out = std::make_unique<Output>();
        auto resampler = Resampler::create(48000, cmd->rate);
        if (resampler) {
          out->resampler = std::move(*resampler);
        } else {
          KRVN_WARN(kMixerTarget, "voice: {}; playback unresampled", resampler.error());
        }
        out->ring = std::move(cmd->ring);
        out->rate = cmd->rate;
        out->target = cmd->depth;
        out->started = now;
        // Underruns counted before this stream opened must not deepen its buffer.
        out->underruns_seen = audio_->underruns.load(std::memory_order_relaxed);
        output_ = std::move(out);
        break;
      }
      case MixerControl::Kind::OutputClosed:
        output_.reset();
        break;
      case MixerControl::Kind::ClearSpeakers:
        std::erase_if(speakers_, [](const auto& entry) { return entry.first != kLoopbackSession; });
        break;
    }
  }
}

void Mixer::adapt_depth(Instant now) {
  Output& out = *output_;
  const std::uint32_t u = audio_->underruns.load(std::memory_order_relaxed);
  if (u == out.underruns_seen) return;
  // Recorded before the grace check, so underruns during the first 500 ms are forgotten rather
  // than acted on later.
  out.underruns_seen = u;
  const std::uint64_t most = out.rate / 10;
  if (now - out.started > kDepthGrace && out.target < most) {
    // One step is 10 ms and the ceiling 100 ms: at 48 kHz a target of 960 becomes 1440 and stops
    // at 4800. Several underruns between two passes still cost one step.
    out.target = std::min<std::uint64_t>(out.target + out.rate / 100, most);
    const std::uint64_t ms = out.rate ? out.target * 1000 / out.rate : 0;
    KRVN_EVENT(logging::Level::Debug, kMixerTarget,
               (std::vector<logging::LogField>{{"target_ms", std::to_string(ms)}}),
               "voice: output underrun, deeper buffer");
  }
}

bool Mixer::produce_block(float output_gain) {
  Output& out = *output_;
  mix_.fill(0.0f);
  bool mixed = false;
  for (auto& [session, speaker] : speakers_) {
    // Pulled before any gain is looked at, so a muted speaker's queue keeps advancing in real
    // time.
    if (!pull_block(*speaker, last_now_, block_)) continue;
    float gain = 1.0f;
    if (session != kLoopbackSession) {
      auto found = gains_.find(session);
      if (found != gains_.end()) gain = found->second;
    }
    // Muted speakers do not count as mixed; if nobody else is heard, the block takes the silence
    // path.
    if (!(gain > 0.0f)) continue;
    for (std::size_t i = 0; i < kBlock; ++i) mix_[i] += block_[i] * gain;
    mixed = true;
  }
  converted_.clear();
  if (!mixed || !(output_gain > 0.0f)) {
    out.reset_pending = true;
    out.silence_remainder += out.rate;
    // At 11025 Hz a block is 110.25 samples: three blocks give 110 and the fourth 111, so silence
    // keeps exact time.
    if (out.silence_remainder > 99) {
      converted_.resize(out.silence_remainder / 100, 0.0f);
      out.silence_remainder %= 100;
    }
  } else {
    for (float& x : mix_) x = soft_clip(x * output_gain);
    // The first audible block after silence starts from a cleared resampler, so samples from
    // before the gap do not leak into it.
    if (out.reset_pending) {
      out.reset_pending = false;
      out.resampler.reset();
    }
    out.resampler.resample(mix_, converted_);
  }
  return out.ring.ring->push(converted_.data(), converted_.size()) == converted_.size();
}

std::chrono::milliseconds Mixer::pass(Instant now) {
  using std::chrono::milliseconds;
  last_now_ = now;
  control(now);
  // Read before the map is copied: a version bump that comes later differs from the stored one and
  // causes another copy next pass.
  const std::uint64_t version = audio_->gains_version.load();
  if (version != gains_version_) {
    // The writer may hold the lock while it builds the map: the old gains serve until a pass
    // finds it free.
    std::unique_lock lock(audio_->gains_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      gains_ = Gains(audio_->speaker_gains.begin(), audio_->speaker_gains.end());
      gains_version_ = version;
    }
  }
  // Without a stream nothing else wakes the thread, and the frames must still be dropped.
  if (frames_wake_ == (output_ != nullptr)) {
    frames_wake_ = !output_;
    frames_->wake_on_send(output_ ? nullptr
                                  : std::shared_ptr<Parker>(audio_, &audio_->mixer_parker));
  }
  while (frames_->take([&](const VoiceFrameView& frame) {
    if (output_) push_frame(speakers_, gains_, frame, now);
  })) {
  }
  if (output_) {
    adapt_depth(now);
    const float gain = audio_->output_gain.load(std::memory_order_relaxed);
    // With a target of 1440 and 500 samples in the ring, two blocks of 480 bring it to 1460 and
    // the loop ends.
    for (std::size_t i = 0; i < kBlocksPerPass && output_->ring.ring->occupied() < output_->target; ++i) {
      if (!produce_block(gain)) break;
    }
  }
  if (now - housekeeping_ > kHousekeeping) {
    std::erase_if(speakers_, [&](const auto& entry) {
      return entry.second->state == Speaker::State::Stopped &&
             now - entry.second->last_activity >= kStoppedLimit;
    });
    housekeeping_ = now;
  }
  return output_ ? milliseconds(20) : kUntilWoken;
}

void mixer_thread_main(std::shared_ptr<AudioShared> audio, std::shared_ptr<MixerControls> control,
                       std::shared_ptr<MixerFrames> frames) {
  (void)raise_audio_priority("voice-mixer");
  // Registered before the first pass: a message that arrives after its mailbox was drained leaves
  // the parker notified, and the next park returns at once.
  control->wake_on_send(std::shared_ptr<Parker>(audio, &audio->mixer_parker));
  Mixer mixer(audio, control, frames, SteadyClock::now());
  while (!audio->stop.load()) {
    const auto wait = mixer.pass(SteadyClock::now());
    if (audio->stop.load()) break;
    if (wait == kUntilWoken) {
      audio->mixer_parker.park();
    } else {
      audio->mixer_parker.park_for(wait);
    }
  }
  control->wake_on_send(nullptr);
}

}  // namespace krvn::voice::audio
