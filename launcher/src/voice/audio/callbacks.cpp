/*
 * Turns a sample format known only at run time into a callback compiled for that type, so the
 * format is chosen once, when the callback is made, and not for each block. The returned lambdas
 * hold their ring end and shared pointers and pass each block to input_block or output_block. Both
 * switches must pair a format with its exact C++ type, because the device's buffer arrives as a
 * void pointer and is cast without a check.
 */
#include "voice/audio/callbacks.hpp"

namespace krvn::voice::audio {
namespace {

// std::function needs a copyable target, so RingProducer, captured by value, must stay copyable;
// the same holds for RingConsumer below.
template <class T>
InputData input_for(RingProducer ring, std::shared_ptr<Parker> wake, std::size_t channels) {
  return [ring = std::move(ring), wake = std::move(wake), channels](const void* data, std::size_t count) {
    input_block(static_cast<const T*>(data), count, channels, *ring.ring, *wake);
  };
}

template <class T>
OutputData output_for(RingConsumer ring, std::shared_ptr<std::atomic<std::uint32_t>> underruns,
                      std::shared_ptr<Parker> wake, std::size_t channels) {
  return [ring = std::move(ring), underruns = std::move(underruns), wake = std::move(wake),
          channels](void* data, std::size_t count) {
    output_block(static_cast<T*>(data), count, channels, *ring.ring, *underruns, *wake);
  };
}

}  // namespace

std::string_view format_name(SampleFormat format) {
  // There is no default case, so a compiler with switch warnings can point out an enumerator that
  // lacks a name.
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::U8: return "u8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::Unsupported: break;
  }
  return "unsupported";
}

std::optional<InputData> make_input_callback(SampleFormat format, RingProducer ring,
                                             std::shared_ptr<Parker> wake, std::size_t channels) {
  // input_block divides by channels, both for the frame count and for the downmix scale, so zero
  // is raised to one before it is captured.
  channels = std::max<std::size_t>(channels, 1);
  switch (format) {
    case SampleFormat::I8: return input_for<std::int8_t>(std::move(ring), std::move(wake), channels);
    case SampleFormat::U8: return input_for<std::uint8_t>(std::move(ring), std::move(wake), channels);
    case SampleFormat::I16: return input_for<std::int16_t>(std::move(ring), std::move(wake), channels);
    case SampleFormat::U16: return input_for<std::uint16_t>(std::move(ring), std::move(wake), channels);
    case SampleFormat::I32: return input_for<std::int32_t>(std::move(ring), std::move(wake), channels);
    case SampleFormat::F32: return input_for<float>(std::move(ring), std::move(wake), channels);
    case SampleFormat::F64: return input_for<double>(std::move(ring), std::move(wake), channels);
    case SampleFormat::Unsupported: break;
  }
  // The ring end passed in is destroyed with the arguments, so a caller that moved it here does
  // not get it back.
  return std::nullopt;
}

std::optional<OutputData> make_output_callback(SampleFormat format, RingConsumer ring,
                                               std::shared_ptr<std::atomic<std::uint32_t>> underruns,
                                               std::shared_ptr<Parker> wake, std::size_t channels) {
  // output_block divides the sample count by this value too.
  channels = std::max<std::size_t>(channels, 1);
  auto u = std::move(underruns);
  auto w = std::move(wake);
  switch (format) {
    case SampleFormat::I8: return output_for<std::int8_t>(std::move(ring), u, w, channels);
    case SampleFormat::U8: return output_for<std::uint8_t>(std::move(ring), u, w, channels);
    case SampleFormat::I16: return output_for<std::int16_t>(std::move(ring), u, w, channels);
    case SampleFormat::U16: return output_for<std::uint16_t>(std::move(ring), u, w, channels);
    case SampleFormat::I32: return output_for<std::int32_t>(std::move(ring), u, w, channels);
    case SampleFormat::F32: return output_for<float>(std::move(ring), u, w, channels);
    case SampleFormat::F64: return output_for<double>(std::move(ring), u, w, channels);
    case SampleFormat::Unsupported: break;
  }
  return std::nullopt;
}

}  // namespace krvn::voice::audio
