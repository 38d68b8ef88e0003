// The offline content base: "mock://<hex seed>/..." URLs are produced locally at a simulated
// speed instead of being requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"

namespace krvn::updater {

inline constexpr std::uint64_t kMockChunkBytes = 65536;
inline constexpr double kDefaultMockBytesPerSec = 1.5 * 1048576;

// The seed of a mock URL: after "mock://", a hex number of at most 64 bits (either case, an
// optional leading '+') ending at the first '/'. None: the URL is requested like any other.
std::optional<std::uint64_t> mock_url_seed(std::string_view url);

// MOCK_SPEED_MBPS in MiB/s as bytes per second; 1.5 MiB/s when absent or unusable (not a
// positive finite number).
double mock_bytes_per_sec(const char* env_value);

// The pause before each 64 KiB chunk at `bytes_per_sec`.
std::chrono::steady_clock::duration mock_chunk_pause(double bytes_per_sec);

// One file's mock bytes from `offset` to `size`, each chunk after its pause.
class MockStream {
 public:
  MockStream(std::uint64_t seed, std::uint64_t offset, std::uint64_t size,
             std::chrono::steady_clock::duration pause)
      : seed_(seed), next_(offset), end_(size), pause_(pause) {}

  // The next chunk, or nullopt at the end.
  runtime::Task<std::optional<std::string>> next();

 private:
  std::uint64_t seed_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::chrono::steady_clock::duration pause_;
};

}  // namespace krvn::updater
