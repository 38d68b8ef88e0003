// Sample formats of the device layer and the conversions between a device sample and an engine
// sample (mono 32-bit float, nominal range -1.0 .. 1.0).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace krvn::voice::audio {

enum class SampleFormat : std::uint8_t { I8, U8, I16, U16, I32, F32, F64, Unsupported };

std::string_view format_name(SampleFormat format);

constexpr std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
    case SampleFormat::F64: return 8;
    case SampleFormat::Unsupported: break;
  }
  return 0;
}

// Device sample -> engine sample.
inline float to_engine(std::int8_t s) { return static_cast<float>(s) * 0x1p-7f; }
inline float to_engine(std::uint8_t s) { return (static_cast<float>(s) - 128.0f) * 0x1p-7f; }
inline float to_engine(std::int16_t s) { return static_cast<float>(s) * 0x1p-15f; }
inline float to_engine(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) * 0x1p-15f; }
inline float to_engine(std::int32_t s) { return static_cast<float>(s) * 0x1p-31f; }
inline float to_engine(float s) { return s; }
inline float to_engine(double s) { return static_cast<float>(s); }

// Engine sample -> device sample: the clamp comes before the truncation; NaN becomes silence in
// the integer formats and passes through in the float ones.
template <class T>
T from_engine(float x);

template <>
inline std::int8_t from_engine<std::int8_t>(float x) {
  if (std::isnan(x)) return 0;
  const float v = std::fmin(std::fmax(x * 128.0f, -128.0f), 127.0f);
  return static_cast<std::int8_t>(std::trunc(v));
}
template <>
inline std::uint8_t from_engine<std::uint8_t>(float x) {
  if (std::isnan(x)) return 128;
  return static_cast<std::uint8_t>(from_engine<std::int8_t>(x) + 128);
}
template <>
inline std::int16_t from_engine<std::int16_t>(float x) {
  if (std::isnan(x)) return 0;
  const float v = std::fmin(std::fmax(x * 32768.0f, -32768.0f), 32767.0f);
  return static_cast<std::int16_t>(std::trunc(v));
}
template <>
inline std::uint16_t from_engine<std::uint16_t>(float x) {
  if (std::isnan(x)) return 32768;
  return static_cast<std::uint16_t>(from_engine<std::int16_t>(x) + 32768);
}
template <>
inline std::int32_t from_engine<std::int32_t>(float x) {
  if (std::isnan(x)) return 0;
  const float v = std::trunc(x * 2147483648.0f);
  // 2147483647 is not a float: anything at or above 2^31 saturates.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
template <>
inline float from_engine<float>(float x) {
  return x;
}
template <>
inline double from_engine<double>(float x) {
  return static_cast<double>(x);
}

template <class T>
constexpr T silence_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return 128;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return 32768;
  else return T{};
}

}  // namespace krvn::voice::audio
