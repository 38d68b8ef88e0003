// Counts the allocator's calls (malloc, free and the C++ forms alike) that the calling thread
// makes while a CountAllocations scope is open, through the sanitizer runtime's allocator hooks,
// which both test lanes link.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace krvn::voice::audio::test {

struct AllocatorCalls {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t total() const { return allocations + frees; }
};

namespace detail {
inline thread_local AllocatorCalls* counting = nullptr;
inline void on_malloc(const volatile void*, std::size_t) {
  if (counting) ++counting->allocations;
}
inline void on_free(const volatile void* p) {
  if (counting && p) ++counting->frees;
}
// False without a sanitizer runtime: nothing could be counted.
inline bool hooks_installed() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
}  // namespace detail

// Adds this thread's allocator calls to `into` while it lives; scopes do not nest.
class CountAllocations {
 public:
  explicit CountAllocations(AllocatorCalls& into) { detail::counting = &into; }
  ~CountAllocations() { detail::counting = nullptr; }
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
};

}  // namespace krvn::voice::audio::test
