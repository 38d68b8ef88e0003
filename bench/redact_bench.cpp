// The report's redaction over 8 MiB of the densest text a game log can hold: lines full of keys,
// separators, addresses, paths and tokens, and the runs that make a pattern search rescan.
#include <benchmark/benchmark.h>

#include <string>

#include "game/redact.hpp"

namespace krvn::game {
namespace {

constexpr std::size_t kText = 8u << 20;

std::string repeated(std::string_view unit) {
  std::string text;
  text.reserve(kText + unit.size());
  while (text.size() < kText) text += unit;
  text.resize(kText);
  return text;
}

// A line of every form the redaction knows, near-misses among them.
constexpr std::string_view kMixed =
    "2024-03-15 12:34:56 ERROR cfg {'password': 'hunter 2'} password=x&pass=y token: \"a\\\"b\" "
    "Authorization: Basic dXNlcjpwYXNz Cookie: sid=1; a=2 http://u:p@127.0.0.1/x "
    "mail jörg.doe@exämple.de C:\\Users\\Jane Doe\\x /home/jane/y /mnt/c/Users/bob/z "
    "eyJhbGc.eyJzdWIi.sig 0123456789abcdef0123456789abcdef keyboard monkey passed tanker "
    "held-secret-token-0001 p.p.p.p.p a@b@c %2Fhome%2Fjane --password pw\n";

const Redactor& redactor() {
  static const Redactor held =
      make_redactor(std::string("tanker"), {"held-secret-token-0001", "voice-pass-0002",
                                            "access-0003-abcdefgh", "refresh-0004-abcdefgh"});
  return held;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(redact_log(redactor(), text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RedactMixedLines(benchmark::State& state) { run(state, repeated(kMixed)); }
// Word boundaries every other character: a bounded key search rescans at each of them.
void BM_RedactDottedRun(benchmark::State& state) { run(state, repeated("p.p.p.p.p.p.p.")); }
// One line of key characters with no separator after them.
void BM_RedactKeyRun(benchmark::State& state) { run(state, repeated("passwordtoken_")); }
void BM_RedactAtSigns(benchmark::State& state) { run(state, repeated("a.b@c.d@")); }
void BM_RedactEscapes(benchmark::State& state) { run(state, repeated("%2F\\u00\\\"%3D\\")); }
// Bearers whose token is a key with a value to the line's end: each is asked about its value.
void BM_RedactBearerKeys(benchmark::State& state) { run(state, repeated("bearer cookie =x ")); }
// At-signs in every spelling, each a name character of the one before it.
void BM_RedactEncodedAtSigns(benchmark::State& state) {
  run(state, repeated("a%40b.c\\u0040d.e%2540f&#64;g.h@"));
}

BENCHMARK(BM_RedactMixedLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactDottedRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactKeyRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactAtSigns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactEscapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactEncodedAtSigns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactBearerKeys)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace krvn::game
