// Incoming voice for the mixer: a bounded lock-free queue of fixed slots, filled by the session's
// task and the capture thread's microphone test, emptied by the mixer. Every slot holds the
// largest payload a voice packet can carry, so neither side calls the allocator once the queue
// exists; a sender that outruns the mixer finds it full and its packet is dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "voice/audio/parker.hpp"
#include "voice/net/packet.hpp"

namespace krvn::voice::audio {

// The 13-bit length of a voice packet's payload.
inline constexpr std::size_t kMaxVoicePayload = 0x1FFF;

// A frame as the queue hands it over; the payload lives in the slot until the taker returns.
struct VoiceFrameView {
  std::span<const std::uint8_t> payload;
  std::uint64_t sequence = 0;
  std::uint32_t session = 0;
  bool last = false;
};

class VoiceFrameQueue {
 public:
  static constexpr std::size_t kCapacity = 64;  // a power of two

  VoiceFrameQueue() : slots_(kCapacity) {
    for (std::size_t i = 0; i < kCapacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }

  // False when the queue is closed or full, or the payload is longer than a packet can be.
  bool send(const VoiceFrameView& frame) {
    if (closed_.load(std::memory_order_acquire) || frame.payload.size() > kMaxVoicePayload) return false;
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (;;) {
      slot = &slots_[pos & (kCapacity - 1)];
      const std::size_t seq = slot->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    std::copy(frame.payload.begin(), frame.payload.end(), slot->bytes.begin());
    slot->size = static_cast<std::uint16_t>(frame.payload.size());
    slot->sequence = frame.sequence;
    slot->session = frame.session;
    slot->last = frame.last;
    slot->seq.store(pos + 1, std::memory_order_release);
    if (wake_named_.load(std::memory_order_acquire)) wake();
    return true;
  }
  bool send(const VoicePacket& packet) {
    return send(VoiceFrameView{packet.payload, packet.sequence, packet.session, packet.last});
  }

  // Hands the oldest waiting frame to fn(const VoiceFrameView&) and frees its slot; false when
  // nothing waits.
  template <class Fn>
  bool take(Fn&& fn) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (;;) {
      slot = &slots_[pos & (kCapacity - 1)];
      const std::size_t seq = slot->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    fn(VoiceFrameView{std::span<const std::uint8_t>(slot->bytes.data(), slot->size), slot->sequence,
                      slot->session, slot->last});
    slot->seq.store(pos + kCapacity, std::memory_order_release);
    return true;
  }

  // A copy of the oldest waiting frame, for tests and tools.
  std::optional<VoicePacket> try_receive() {
    std::optional<VoicePacket> got;
    (void)take([&](const VoiceFrameView& f) {
      got = VoicePacket{Bytes(f.payload.begin(), f.payload.end()), f.sequence, f.session, f.last, 0};
    });
    return got;
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    wake();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Empty to stop the wakes. Senders look at the parker only while one is named, so the mixer
  // names one only while nothing else wakes it.
  void wake_on_send(std::shared_ptr<Parker> parker) {
    std::lock_guard lock(wake_mutex_);
    wake_named_.store(parker != nullptr, std::memory_order_release);
    wake_ = std::move(parker);
  }

 private:
  struct Slot {
    std::atomic<std::size_t> seq{0};
    std::uint16_t size = 0;
    bool last = false;
    std::uint32_t session = 0;
    std::uint64_t sequence = 0;
    std::array<std::uint8_t, kMaxVoicePayload> bytes;
  };

  void wake() {
    std::shared_ptr<Parker> parker;
    {
      std::lock_guard lock(wake_mutex_);
      parker = wake_;
    }
    if (parker) parker->unpark();
  }

  std::vector<Slot> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> wake_named_{false};
  std::mutex wake_mutex_;
  std::shared_ptr<Parker> wake_;
};

}  // namespace krvn::voice::audio
