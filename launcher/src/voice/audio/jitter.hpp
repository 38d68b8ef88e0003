// One jitter buffer per speaker on the mixer thread: packets ordered by sequence number, a
// short prebuffer before the speaker is heard, late packets dropped, at most 400 ms held, the
// speaker's own decoder with loss concealment, and its audio in 10 ms blocks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "voice/audio/frame_queue.hpp"
#include "voice/audio/opus.hpp"
#include "voice/net/packet.hpp"

namespace krvn::voice::audio {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

inline constexpr std::uint32_t kLoopbackSession = 0xFFFFFFFFu;
inline constexpr std::size_t kBlock = 480;
inline constexpr std::size_t kQueueLimit = 19200;  // 400 ms
inline constexpr std::uint64_t kLateWindow = 50;

struct Speaker {
  enum class State : std::uint8_t { Stopped, Buffering, Playing };
  // Payloads and queue nodes come from the speaker's own pool: once the queue has been as
  // long as it gets, filing and playing a packet no longer calls the allocator.
  struct Entry {
    using allocator_type = std::pmr::polymorphic_allocator<>;
    Entry() = default;
    explicit Entry(const allocator_type& alloc) : payload(alloc) {}
    Entry(Entry&& other, const allocator_type& alloc)
        : payload(std::move(other.payload), alloc), samples(other.samples) {}
    std::pmr::vector<std::uint8_t> payload;
    std::size_t samples = 0;
  };

  explicit Speaker(std::uint32_t session, Instant now, VoiceDecoder decoder);

  State state = State::Stopped;
  Instant buffering_since{};
  std::chrono::milliseconds prebuffer;
  std::pmr::unsynchronized_pool_resource pool;
  std::pmr::map<std::uint64_t, Entry> queue{&pool};
  std::uint64_t queued = 0;
  std::vector<float> pending;  // 48 kHz samples decoded and not yet mixed
  std::array<float, kMaxDecode> decoded{};
  VoiceDecoder decoder;
  std::optional<std::uint64_t> last_consumed;
  std::optional<std::uint64_t> end;
  Instant last_activity;
  std::uint32_t concealed_ms = 0;
};

using Speakers = std::unordered_map<std::uint32_t, std::unique_ptr<Speaker>>;
using Gains = std::map<std::uint32_t, float>;

// Files one packet with its speaker (created on its first accepted packet).
void push_frame(Speakers& speakers, const Gains& gains, const VoiceFrameView& frame, Instant now);
void push_frame(Speakers& speakers, const Gains& gains, const VoicePacket& frame, Instant now);
// The speaker's next 10 ms into `block`; false when it yields nothing.
bool pull_block(Speaker& speaker, Instant now, std::span<float, kBlock> block);
// Empties the buffer, resets the decoder and starts buffering at `now`.
void jitter_reset(Speaker& speaker, Instant now);

}  // namespace krvn::voice::audio
