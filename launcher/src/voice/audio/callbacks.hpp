// The data callbacks handed to the device layer: the input callback downmixes a block into the
// capture ring and wakes the capture thread; the output callback plays the playback ring to
// every channel, silences what the ring cannot supply and counts one underrun per short block.
// They take no lock, allocate nothing and never wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "voice/audio/parker.hpp"
#include "voice/audio/ring.hpp"
#include "voice/audio/samples.hpp"

namespace krvn::voice::audio {

// A block of interleaved samples in the stream's format: `count` samples (not frames).
using InputData = std::function<void(const void* samples, std::size_t count)>;
using OutputData = std::function<void(void* samples, std::size_t count)>;

template <class T>
void input_block(const T* data, std::size_t count, std::size_t channels, SampleRing& ring,
                 Parker& wake) {
  const std::size_t frames = count / channels;
  const float scale = 1.0f / static_cast<float>(channels);
  ring.produce(frames, [&](float* dst, std::size_t n, std::size_t offset) {
    for (std::size_t k = 0; k < n; ++k) {
      const T* frame = data + (offset + k) * channels;
      float sum = -0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += to_engine(frame[c]);
      dst[k] = sum * scale;
    }
  });
  wake.unpark();
}

template <class T>
void output_block(T* data, std::size_t count, std::size_t channels, SampleRing& ring,
                  std::atomic<std::uint32_t>& underruns, Parker& wake) {
  const std::size_t frames = count / channels;
  // The fill level is read once: the mixer may add samples meanwhile, and a block counted as
  // short must come out short.
  const std::size_t available = ring.occupied();
  if (available < frames) underruns.fetch_add(1, std::memory_order_relaxed);
  const std::size_t n = ring.consume(std::min(available, frames),
                                     [&](const float* src, std::size_t run, std::size_t offset) {
                                       for (std::size_t k = 0; k < run; ++k) {
                                         const T value = from_engine<T>(src[k]);
                                         T* frame = data + (offset + k) * channels;
                                         for (std::size_t c = 0; c < channels; ++c)
                                           frame[c] = value;
                                       }
                                     });
  const T quiet = silence_of<T>();
  for (std::size_t i = n * channels; i < frames * channels; ++i) data[i] = quiet;
  wake.unpark();
}

// The family member for `format`; nothing for a format the engine does not take. The callback
// keeps the ring end and the shared wake and count alive.
std::optional<InputData> make_input_callback(SampleFormat format, RingProducer ring,
                                             std::shared_ptr<Parker> wake, std::size_t channels);
std::optional<OutputData> make_output_callback(SampleFormat format, RingConsumer ring,
                                               std::shared_ptr<std::atomic<std::uint32_t>> underruns,
                                               std::shared_ptr<Parker> wake, std::size_t channels);

}  // namespace krvn::voice::audio
