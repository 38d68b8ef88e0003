// Which sanitizer a file is compiled with, and the heap figure a test can trust under it.
#pragma once

#include <cstddef>

// g++ defines __SANITIZE_THREAD__ and __SANITIZE_ADDRESS__; clang 16 defines neither and
// answers only __has_feature, so a test asking g++'s macros alone would take a clang build for
// an uninstrumented one.
#if defined(__SANITIZE_THREAD__)
#define KRVN_THREAD_SANITIZER 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KRVN_ADDRESS_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) && !defined(KRVN_THREAD_SANITIZER)
#define KRVN_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer) && !defined(KRVN_ADDRESS_SANITIZER)
#define KRVN_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(KRVN_THREAD_SANITIZER) || defined(KRVN_ADDRESS_SANITIZER)
// From the sanitizer's allocator (its header is not installed with the compiler here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace krvn::testing {

// Bytes allocated and not yet freed. A sanitizer's allocator replaces malloc's, whose own
// figures then stay at zero; its figure also leaves out AddressSanitizer's quarantine of freed
// blocks, which the resident size would count.
inline std::size_t live_heap_bytes() {
#if defined(KRVN_THREAD_SANITIZER) || defined(KRVN_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace krvn::testing
