// The wall-clock figures of the benchmarks.
#pragma once

#include <chrono>

namespace krvn::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace krvn::bench
