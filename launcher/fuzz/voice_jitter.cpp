// The jitter buffers fed with arbitrary packets: sequence numbers, sessions, last flags and
// payloads (Opus or not), mixed with pulls at advancing times. The held amount stays within its
// cap, the sample bookkeeping matches the queue, and every block is finite.
#include <cmath>
#include <cstdlib>

#include "voice/audio/jitter.hpp"

namespace {

using namespace krvn::voice::audio;

void check(const Speaker& s) {
  std::uint64_t sum = 0;
  for (const auto& [seq, entry] : s.queue) sum += entry.samples;
  if (sum != s.queued) abort();
  if (!s.queue.empty() && s.queued + s.pending.size() > kQueueLimit) abort();
  if (s.pending.size() > kQueueLimit + kMaxDecode) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krvn::voice;
  using namespace krvn::voice::audio;
  // The speakers outlive the input: libopus probes the processor (cpuid, which traps under a
  // hypervisor) for every new decoder and every reset, and that cost more than the rest of an
  // input. A speaker left by an earlier input is made anew around its decoder, Stopped as
  // push_frame makes one: its first packet resets the decoder before anything is decoded.
  static Speakers speakers;
  for (auto& [session, s] : speakers) {
    s = std::make_unique<Speaker>(session, Instant{}, std::move(s->decoder));
  }
  Gains gains{{3, 0.0f}};
  Instant now{};
  std::array<float, kBlock> block{};
  std::size_t pos = 0;
  auto take = [&](std::size_t n) -> std::uint64_t {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && pos < size; ++i) v = (v << 8) | data[pos++];
    return v;
  };
  while (pos < size) {
    const auto op = static_cast<std::uint8_t>(take(1));
    if (op & 1) {
      VoicePacket p;
      // Small steps from a few bases keep sequences near each other, as a real sender's are.
      p.sequence = (op & 2) ? take(8) : take(1);
      p.session = static_cast<std::uint32_t>(take(1) % 5);
      if (p.session == 4) p.session = kLoopbackSession;
      p.last = (op & 4) != 0;
      const std::size_t n = std::min<std::size_t>(take(1), size - pos);
      p.payload.assign(data + pos, data + pos + n);
      pos += n;
      const std::uint32_t session = p.session;
      push_frame(speakers, gains, std::move(p), now);
      // A packet changes its own speaker alone.
      if (const auto found = speakers.find(session); found != speakers.end()) check(*found->second);
    } else {
      now += std::chrono::milliseconds(op >> 1);
      for (auto& [session, s] : speakers) {
        if (pull_block(*s, now, block)) {
          for (float x : block) {
            if (!std::isfinite(x)) abort();
          }
        }
      }
      for (auto& [session, s] : speakers) check(*s);
    }
    if (speakers.contains(3)) abort();  // muted
  }
  return 0;
}
