// The mock content base: ranges cost only the 4096-byte blocks they touch, digests are taken
// in 64 KiB pieces, and a whole manifest hashes every mock byte once, which is why it runs on
// the blocking pool and is kept per version.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "api/mock/content.hpp"

namespace krvn::api::mock {
namespace {

const MockFile& largest_file() {
  const auto files = mock_dxvk_files();
  return *std::max_element(files.begin(), files.end(),
                           [](const MockFile& a, const MockFile& b) { return a.size < b.size; });
}

// The same 64 KiB read near the start and near the end of the largest file: the figures should
// match, since nothing before the range is generated.
void BM_RangeAtOffset(benchmark::State& state) {
  const MockFile& file = largest_file();
  const std::uint64_t seed = fnv1a64(file.path);
  const std::uint64_t length = 65536;
  const std::uint64_t offset =
      std::min(static_cast<std::uint64_t>(state.range(0)), file.size - length);
  for (auto _ : state) {
    std::string bytes = mock_file_range(seed, offset, length);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_RangeAtOffset)->Arg(0)->Arg(4 << 20)->Arg(7854080);

// A range that straddles block edges at both ends still costs its blocks and no more.
void BM_RangeUnaligned(benchmark::State& state) {
  const std::uint64_t seed = fnv1a64("d3d9.dll");
  const std::uint64_t length = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    std::string bytes = mock_file_range(seed, 4095, length);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_RangeUnaligned)->Arg(1)->Arg(2)->Arg(4097);

// Digest of the largest mock file (7854080 bytes), generated and hashed piece by piece.
void BM_ManifestFileDigest(benchmark::State& state) {
  const MockFile& file = largest_file();
  const std::uint64_t seed = fnv1a64(file.path);
  for (auto _ : state) {
    ManifestFile entry = mock_manifest_file(file, seed);
    benchmark::DoNotOptimize(entry);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
  state.SetLabel("d3d9.dll");
}
BENCHMARK(BM_ManifestFileDigest)->Unit(benchmark::kMillisecond);

// The whole mock manifest: every byte of the 15 files.
void BM_BuildMockManifest(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (const auto& table : {mock_files(), mock_ru_files(), mock_dxvk_files()}) {
    for (const MockFile& row : table) bytes += row.size;
  }
  for (auto _ : state) {
    Manifest manifest = build_mock_manifest("0.9.22");
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildMockManifest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace krvn::api::mock
