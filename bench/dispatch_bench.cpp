// Recognising a command name: a length check and a few byte comparisons, with no allocation
// before the name is known. The allocation counter makes a regression visible in the figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/dispatcher_args.hpp"

namespace {

std::atomic<std::int64_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace krvn::dispatch {
namespace {

// Names as the page sends them: owned strings, so the lookup sees no literal it could fold.
std::vector<std::string> known_names() {
  std::vector<std::string> names;
  for (const CommandInfo& command : command_table()) names.emplace_back(command.name);
  return names;
}

void lookup_loop(benchmark::State& state, const std::vector<std::string>& names,
                 bool expect_found) {
  {
    // A replaced operator new that is not the one in use would report zero for anything.
    const std::int64_t probe = g_allocations.load(std::memory_order_relaxed);
    std::string heap(100, 'x');
    benchmark::DoNotOptimize(heap.data());
    if (g_allocations.load(std::memory_order_relaxed) == probe) {
      state.SkipWithError("the allocation counter is not in use");
      return;
    }
  }
  std::size_t i = 0;
  std::int64_t wrong = 0;
  const std::int64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    const CommandInfo* found = find_command(names[i]);
    benchmark::DoNotOptimize(found);
    wrong += (found != nullptr) != expect_found ? 1 : 0;
    if (++i == names.size()) i = 0;
  }
  const std::int64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  if (wrong != 0) state.SkipWithError("a name was recognised wrongly");
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_FindKnownCommand(benchmark::State& state) { lookup_loop(state, known_names(), true); }
BENCHMARK(BM_FindKnownCommand);

// Names the shell answers "not found" for: near misses of real names, plugin calls, and
// lengths outside the table.
void BM_FindUnknownCommand(benchmark::State& state) {
  std::vector<std::string> names;
  for (std::string name : known_names()) {
    name.back() = name.back() == 'x' ? 'y' : 'x';
    names.push_back(std::move(name));
  }
  names.emplace_back("plugin:window|show");
  names.emplace_back("");
  names.emplace_back(std::string(200, 'a'));
  lookup_loop(state, names, false);
}
BENCHMARK(BM_FindUnknownCommand);

}  // namespace
}  // namespace krvn::dispatch
