// Edge coverage for afl-fuzz from GCC's -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc() at the start of every basic block. A block is named by its return
// address taken from the program's load address, so its id is the same in every run whatever
// ASLR does (afl-showmap, afl-cmin and a resumed run compare maps of separate processes). The
// edge from the previous block counts in afl's shared map, which afl-compiler-rt.o (afl++) sets
// up together with the fork server. This file must not be instrumented itself.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;
extern const char __ehdr_start[] __attribute__((visibility("hidden")));

// afl-fuzz's map when the program announces no size of its own: 64 KiB.
#define KRVN_AFL_MAP_BITS 16

// Shifted by one, so that A->B and B->A differ and a block's edge to itself is not zero.
static __thread uintptr_t krvn_afl_prev;

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
  const uint64_t pc = (uint64_t)((uintptr_t)__builtin_return_address(0) - (uintptr_t)__ehdr_start);
  // Fibonacci hashing: the top bits of the product mix every bit of the offset.
  const uintptr_t cur = (uintptr_t)((pc * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - KRVN_AFL_MAP_BITS));
  uint8_t* const cell = &__afl_area_ptr[cur ^ krvn_afl_prev];
  // A counter that wraps would read as an edge never taken: from 255 it goes to 1.
  *cell = (uint8_t)(*cell + 1 + (*cell == 255));
  krvn_afl_prev = cur >> 1;
}
