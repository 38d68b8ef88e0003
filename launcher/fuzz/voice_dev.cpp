// The KRVN_VOICE_DEV override's JSON.
#include <string_view>

#include "voice/net/voice_dev.hpp"

// Gives the same raw bytes to both readers and drops the results: the test is that neither
// crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)krvn::voice::parse_voice_dev({reinterpret_cast<const char*>(data), size});
  (void)krvn::voice::normalize_cert_sha256({reinterpret_cast<const char*>(data), size});
  return 0;
}
