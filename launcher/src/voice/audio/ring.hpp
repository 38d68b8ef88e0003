// A lock-free single-producer single-consumer ring of engine samples. The producer fills slots
// before it publishes its index; the consumer releases slots only after it copied them out.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace krvn::voice::audio {

class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}
  std::size_t capacity() const { return slots_.size(); }

  // Occupancy as the producer or the consumer sees it.
  std::size_t occupied() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }
  std::size_t free_slots() const { return capacity() - occupied(); }

  // Producer: fill(dst, count, offset) writes `count` samples for positions offset..; called for
  // at most two runs at the wrap. Publishes everything in one step. Returns min(n, free).
  template <class Fill>
  std::size_t produce(std::size_t n, Fill&& fill) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    n = std::min(n, capacity() - (tail - head));
    if (n == 0) return 0;
    const std::size_t at = tail % capacity();
    const std::size_t first = std::min(n, capacity() - at);
    fill(slots_.data() + at, first, std::size_t{0});
    if (first < n) fill(slots_.data(), n - first, first);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  // Consumer: take(src, count, offset) reads up to two runs; the slots are released afterwards.
  template <class Take>
  std::size_t consume(std::size_t n, Take&& take) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    n = std::min(n, tail - head);
    if (n == 0) return 0;
    const std::size_t at = head % capacity();
    const std::size_t first = std::min(n, capacity() - at);
    take(static_cast<const float*>(slots_.data() + at), first, std::size_t{0});
    if (first < n) take(static_cast<const float*>(slots_.data()), n - first, first);
    head_.store(head + n, std::memory_order_release);
    return n;
  }

  std::size_t push(const float* data, std::size_t n) {
    return produce(n, [&](float* dst, std::size_t count, std::size_t offset) {
      std::copy_n(data + offset, count, dst);
    });
  }
  std::size_t pop(float* out, std::size_t n) {
    return consume(n, [&](const float* src, std::size_t count, std::size_t offset) {
      std::copy_n(src, count, out + offset);
    });
  }

 private:
  std::vector<float> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};  // consumer's index
  alignas(64) std::atomic<std::size_t> tail_{0};  // producer's index
};

// The two ends of one ring; each side owns its end and the ring lives while either does.
struct RingProducer {
  std::shared_ptr<SampleRing> ring;
};
struct RingConsumer {
  std::shared_ptr<SampleRing> ring;
};

inline std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
  auto ring = std::make_shared<SampleRing>(capacity);
  return {RingProducer{ring}, RingConsumer{ring}};
}

}  // namespace krvn::voice::audio
