/*
 * Turns packets that arrive unevenly into a steady run of audio blocks for each speaker.
 * push_frame() files packets by sequence number in the speaker's ordered queue; pull_block()
 * decodes them in that order into pending samples and cuts blocks from those. A speaker moves from
 * Buffering to Playing, back to Buffering when it runs dry, and to Stopped after its last frame or
 * a long silence; the next push revives it. Nothing here locks, so callers must not run the two on
 * one speaker at once.
 */
#include "voice/audio/jitter.hpp"

#include <algorithm>

#include "logging/logging.hpp"

namespace krvn::voice::audio {
namespace {
constexpr std::string_view kJitterTarget = "krvn_launcher_lib::voice::jitter";
constexpr auto kSilenceLimit = std::chrono::seconds(1);
constexpr std::uint32_t kMaxConcealMs = 60;

// Needs a queue that is not empty. Recording the dropped number as consumed makes a late copy of
// that packet count as old.
void drop_oldest(Speaker& s) {
  auto it = s.queue.begin();
  s.queued -= it->second.samples;
  s.last_consumed = it->first;
  s.queue.erase(it);
}
}  // namespace

Speaker::Speaker(std::uint32_t session, Instant now, VoiceDecoder dec)
    : prebuffer(session == kLoopbackSession ? 300 : 60), decoder(std::move(dec)), last_activity(now) {
  pending.reserve(11520);
}

// Clearing last_consumed lets the next packet carry any number, and the decoder is reset so that
// no state of the old stream colours the new one.
void jitter_reset(Speaker& s, Instant now) {
  s.queue.clear();
  s.queued = 0;
  s.pending.clear();
  s.last_consumed.reset();
  s.end.reset();
  s.concealed_ms = 0;
  s.decoder.reset();
  s.state = Speaker::State::Buffering;
  s.buffering_since = now;
}

void push_frame(Speakers& speakers, const Gains& gains, const VoicePacket& frame, Instant now) {
  push_frame(speakers, gains, VoiceFrameView{frame.payload, frame.sequence, frame.session, frame.last}, now);
}

void push_frame(Speakers& speakers, const Gains& gains, const VoiceFrameView& frame, Instant now) {
  if (frame.session != kLoopbackSession) {
    auto gain = gains.find(frame.session);
    // The negated test also catches NaN. A session with no entry in the gains is buffered as
    // usual.
    if (gain != gains.end() && !(gain->second > 0.0f)) return;  // muted: not even buffered
  }
  auto found = speakers.find(frame.session);
  if (found == speakers.end()) {
    auto decoder = VoiceDecoder::create();
    if (!decoder) return;
    found = speakers.emplace(frame.session, std::make_unique<Speaker>(frame.session, now, std::move(*decoder)))
                .first;
  }
  Speaker& s = *found->second;
  const std::uint64_t seq = frame.sequence;
  if (s.state == Speaker::State::Stopped) {
    jitter_reset(s, now);
  } else if (s.last_consumed && seq <= *s.last_consumed) {
    // Written as a difference so that it cannot wrap near 2^64.
    if (*s.last_consumed - seq <= kLateWindow) return;
    jitter_reset(s, now);  // the sender's numbering started again
  }
  // A frame beyond the marked end shows that the transmission goes on, so the mark is lifted.
  if (s.end && seq > *s.end) s.end.reset();
  const std::size_t n = packet_samples(frame.payload);
  auto [slot, inserted] = s.queue.try_emplace(seq);
  // A repeated number replaces the queued packet; its old count comes off first, or queued would
  // count it twice.
  if (!inserted) s.queued -= slot->second.samples;
  slot->second.payload.assign(frame.payload.begin(), frame.payload.end());
  slot->second.samples = n;
  s.queued += n;
  if (frame.last) s.end = seq;
  s.last_activity = now;
  while (s.queued + s.pending.size() > kQueueLimit && !s.queue.empty()) drop_oldest(s);
}

bool pull_block(Speaker& s, Instant now, std::span<float, kBlock> block) {
  using State = Speaker::State;
  if (s.state == State::Stopped) return false;
  if (s.state == State::Buffering) {
    if (s.pending.empty() && s.queue.empty()) {
      if (now - s.last_activity > kSilenceLimit) s.state = State::Stopped;
      return false;
    }
    const std::uint64_t buffered = s.pending.size() + s.queued;
    const auto wanted = static_cast<std::uint64_t>(s.prebuffer.count()) * 48;
    // Playback starts with enough samples (60 ms is 60 * 48 = 2880), after waiting the prebuffer
    // time, or at once when the last frame is known, so short transmissions are not held back.
    if (buffered >= wanted || now - s.buffering_since >= s.prebuffer || s.end) {
      s.state = State::Playing;
    } else {
      return false;
    }
  }
  while (s.pending.size() < kBlock) {
    if (!s.queue.empty()) {
      auto node = s.queue.extract(s.queue.begin());
      s.queued -= node.mapped().samples;
      s.last_consumed = node.key();
      s.concealed_ms = 0;
      // No more than the samples counted against the cap: an empty packet is concealed for as
      // long as the room it is given.
      const std::size_t counted = std::min(kMaxDecode, node.mapped().samples);
      auto got = s.decoder.decode(node.mapped().payload, std::span(s.decoded).first(counted));
      std::size_t n = 0;
      if (got) {
        n = *got;
      } else {
        KRVN_DEBUG(kJitterTarget, "voice: opus_decode_float failed: {}", got.error());
        // Conceals for the length the broken packet was counted at, which keeps later audio in its
        // place.
        n = s.decoder.conceal(std::min(kMaxDecode, node.mapped().samples), s.decoded);
      }
      s.pending.insert(s.pending.end(), s.decoded.begin(), s.decoded.begin() + static_cast<std::ptrdiff_t>(n));
      continue;
    }
    if (s.end) break;
    // After six concealed blocks of 10 ms without a packet, the speaker buffers afresh instead of
    // stretching the concealment further.
    if (s.concealed_ms >= kMaxConcealMs || now - s.last_activity >= kSilenceLimit) {
      s.pending.clear();
      s.state = State::Buffering;
      s.buffering_since = now;
      return false;
    }
    const std::size_t n = s.decoder.conceal(kBlock, s.decoded);
    // Without this exit a concealment that yields nothing would keep the loop running forever.
    if (n == 0) break;
    s.pending.insert(s.pending.end(), s.decoded.begin(), s.decoded.begin() + static_cast<std::ptrdiff_t>(n));
    s.concealed_ms += 10;
  }
  if (s.pending.empty()) {
    if (s.end && s.queue.empty()) s.state = State::Stopped;
    return false;
  }
  // Only the tail of a transmission, or a concealment that gave nothing, leaves less than a block;
  // the rest is filled with silence.
  const std::size_t k = std::min(kBlock, s.pending.size());
  std::copy_n(s.pending.begin(), k, block.begin());
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(k), block.end(), 0.0f);
  s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(k));
  if (s.pending.empty() && s.queue.empty() && s.end) s.state = State::Stopped;
  return true;
}

}  // namespace krvn::voice::audio
