// The game's byte stream on the voice bridge, cut into lines in chunks of varying size.
#include <string>
#include <string_view>
#include <vector>

#include "voice/bridge/bridge_protocol.hpp"

// Feeds everything after the first byte through one splitter, then checks that the lines it gave,
// even those before a refusal, fit kMaxBridgeLine, and parses them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // From 1 to 64 (a byte of 130 gives 3): with 0 the loop below would never shorten rest.
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  krvn::voice::BridgeLineSplitter splitter;
  std::vector<std::string> lines;
  bool ok = true;
  while (ok && !rest.empty()) {
    ok = splitter.feed(rest.substr(0, chunk), lines);
    rest.remove_prefix(std::min(chunk, rest.size()));
  }
  std::optional<std::string> last;
  if (ok) ok = splitter.finish(last);
  if (last) lines.push_back(std::move(*last));
  for (const auto& line : lines) {
    if (line.size() > krvn::voice::kMaxBridgeLine) __builtin_trap();
    (void)krvn::voice::parse_incoming(line);
  }
  return 0;
}
