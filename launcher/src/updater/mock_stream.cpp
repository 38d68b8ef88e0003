/*
 * Simulates a download without a network: the seed comes from the URL, a speed setting becomes a
 * pause per chunk, and MockStream::next sleeps for that pause before generating the next range of
 * bytes from seed and offset.
 */
#include "updater/mock_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "api/mock/content.hpp"

namespace krvn::updater {

std::optional<std::uint64_t> mock_url_seed(std::string_view url) {
  constexpr std::string_view kPrefix = "mock://";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = url.substr(0, slash);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before the shift, so leading zeros may make the number longer than 16 digits. "1f"
    // gives 1, then 1 * 16 + 15 = 31.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;  // a 65th bit
    value = (value << 4) | digit;
  }
  return value;
}

double mock_bytes_per_sec(const char* env_value) {
  if (env_value == nullptr || *env_value == '\0') return kDefaultMockBytesPerSec;
  char* end = nullptr;
  const double mbps = std::strtod(env_value, &end);
  // Zero, negative, NaN or infinite speeds would make the pause meaningless.
  if (end == env_value || *end != '\0' || !std::isfinite(mbps) || mbps <= 0.0) {
    return kDefaultMockBytesPerSec;
  }
  return mbps * 1048576.0;
}

// At the default 1572864 bytes per second, a chunk of 65536 bytes pauses for 1/24 s, about 42 ms.
std::chrono::steady_clock::duration mock_chunk_pause(double bytes_per_sec) {
  // A speed too small to be meant would overflow the duration: one chunk a minute is the floor.
  const double seconds = std::min(static_cast<double>(kMockChunkBytes) / bytes_per_sec, 60.0);
  const std::chrono::duration<double> pause(seconds);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
}

runtime::Task<std::optional<std::string>> MockStream::next() {
  // Also ends an offset beyond the size, where the subtraction below would wrap.
  if (next_ >= end_) co_return std::nullopt;
  if (pause_ > std::chrono::steady_clock::duration::zero()) co_await runtime::sleep_for(pause_);
  // The last chunk may be short: 100000 bytes come as 65536 and 34464.
  const std::uint64_t n = std::min(kMockChunkBytes, end_ - next_);
  std::string chunk = api::mock::mock_file_range(seed_, next_, n);
  next_ += n;
  co_return chunk;
}

}  // namespace krvn::updater
