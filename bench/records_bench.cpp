// Reading large API answers with the strict record reader: a client manifest of many files and
// a long friends list, as the launcher receives them.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "api/manifest.hpp"
#include "api/mock/sample_data.hpp"
#include "api/social.hpp"
#include "common/record.hpp"

namespace krvn::api {
namespace {

// Builds the JSON text the manifest benchmarks read. The files argument must be at least 1,
// because the overlay copies the first and last entries and front() on an empty vector is
// undefined.
std::string manifest_text(std::size_t files) {
  Manifest manifest{.version = "0.9.22", .total_size = 0, .files = {}, .overlays = {}};
  manifest.files.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    // Entries are grouped a hundred to a folder: i = 250 gives part_00002/content_00250.pkg. The
    // product wraps modulo 2^64, so a digest has at most 16 significant hex digits, and the format
    // pads it with zeros to the 64 characters of a SHA-256.
    manifest.files.push_back(ManifestFile{
        .path = fmt::format("res/packages/part_{:05}/content_{:05}.pkg", i / 100, i),
        .size = 1048576 + i,
        .sha256 = fmt::format("{:064x}", i * 0x9E3779B97F4A7C15ULL),
        .url = fmt::format("client/0.9.22/res/packages/part_{:05}/content_{:05}.pkg", i / 100, i),
    });
  }
  manifest.overlays.push_back(Overlay{.id = "ru",
                                      .group = "lang",
                                      .is_default = false,
                                      .name = "Русский",
                                      .total_size = 252547,
                                      .files = {manifest.files.front(), manifest.files.back()}});
  return common::to_json(manifest).dump();
}

// The sample friends repeated under fresh ids, so the list has every member kind filled in.
std::string friends_text(std::size_t count) {
  const std::vector<Friend> seed = mock::seed_mock_friends();
  FriendsResponse response;
  response.dbid = 1;
  response.count = static_cast<std::uint32_t>(count);
  response.limit = 100;
  response.friends.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The copy leaves the seed entry unchanged for its next turn. The modulo walks the samples in
    // a circle, so the seed list must not be empty.
    Friend entry = seed[i % seed.size()];
    entry.dbid = 1000 + i;
    entry.nick += std::to_string(i);
    // Counted from the entries themselves, so the total agrees with the list however often the
    // samples repeat.
    response.online += entry.online ? 1 : 0;
    response.friends.push_back(std::move(entry));
  }
  return common::to_json(response).dump();
}

void BM_ParseManifest(benchmark::State& state) {
  const std::string text = manifest_text(static_cast<std::size_t>(state.range(0)));
  // One untimed trial read, so that a text the reader refuses is reported as an error instead of
  // timing the failure path.
  if (!common::parse<Manifest>(text)) {
    state.SkipWithError("the generated manifest does not read");
    return;
  }
  for (auto _ : state) {
    // The result dies at the end of each pass, so the figure includes freeing the parsed strings
    // and vectors.
    auto manifest = common::parse<Manifest>(text);
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseManifest)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ResolveManifest(benchmark::State& state) {
  const Manifest parsed = *common::parse<Manifest>(manifest_text(10000));
  for (auto _ : state) {
    state.PauseTiming();
    // Resolving changes the manifest in place, so each pass needs an unresolved copy. It is made
    // with the clock stopped, but its destruction at the end of the pass is timed.
    Manifest manifest = parsed;
    state.ResumeTiming();
    resolve_manifest(manifest, "https://cdn.korvane.pro/");
    benchmark::DoNotOptimize(manifest);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ResolveManifest)->Unit(benchmark::kMillisecond);

void BM_ReadFriendsResponse(benchmark::State& state) {
  const std::string text = friends_text(static_cast<std::size_t>(state.range(0)));
  if (!read_friends_response(text)) {
    state.SkipWithError("the generated friends answer does not read");
    return;
  }
  for (auto _ : state) {
    auto response = read_friends_response(text);
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadFriendsResponse)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

// What the friends command does with the answer before replying: order it and write the page form.
void BM_SortAndWriteFriends(benchmark::State& state) {
  const FriendsResponse parsed =
      *read_friends_response(friends_text(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    // Sorting reorders the list in place, so each pass starts again from the parsed order. Unlike
    // in BM_ResolveManifest, this copy is part of the measured time.
    FriendsResponse response = parsed;
    sort_friends(response.friends);
    std::string page = friends_response_json(response).dump();
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortAndWriteFriends)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace krvn::api
