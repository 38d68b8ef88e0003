// The test programs' view of the sanitizer they run under: the thread lane's main primes the web
// server library only when it knows it runs under ThreadSanitizer, and heap figures read the
// sanitizer's allocator, not malloc's.
#include <gtest/gtest.h>

#include <memory>

#include "testing/sanitizers.hpp"

extern "C" void __tsan_init() __attribute__((weak));
extern "C" void __asan_init() __attribute__((weak));

namespace {

TEST(SanitizerView, NamesTheRuntimeTheProgramRunsUnder) {
#if defined(KRVN_THREAD_SANITIZER)
  constexpr bool thread = true;
#else
  constexpr bool thread = false;
#endif
#if defined(KRVN_ADDRESS_SANITIZER)
  constexpr bool address = true;
#else
  constexpr bool address = false;
#endif
  EXPECT_EQ(thread, __tsan_init != nullptr);
  EXPECT_EQ(address, __asan_init != nullptr);
}

TEST(SanitizerView, LiveHeapCountsABlockUntilItIsFreed) {
  constexpr std::size_t kBlock = 8u << 20;
  const std::size_t before = krvn::testing::live_heap_bytes();
  auto block = std::make_unique<char[]>(kBlock);
  block[kBlock - 1] = 1;
  // Half a block either way: the program's other threads allocate and free meanwhile.
  const std::size_t held = krvn::testing::live_heap_bytes();
  EXPECT_GE(held, before + kBlock / 2);
  block.reset();
  EXPECT_LT(krvn::testing::live_heap_bytes(), held - kBlock / 2);
}

}  // namespace
