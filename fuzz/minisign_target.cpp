// The minisign key and signature readers, and the verifier behind them. The first byte picks
// the reader; for the verifier the input is "<key base64>\n<signature base64>\n<data>".
#include <string>

#include "common/minisign.hpp"
#include "driver.hpp"

namespace krvn::fuzz {

void one_input(std::string_view bytes) {
  if (bytes.empty()) return;
  const char pick = bytes[0];
  bytes.remove_prefix(1);
  switch (static_cast<unsigned char>(pick) % 3) {
    case 0:
      (void)common::decode_public_key(bytes);
      break;
    case 1:
      (void)common::decode_signature(bytes);
      break;
    default: {
      const auto key_end = bytes.find('\n');
      if (key_end == std::string_view::npos) return;
      const auto sig_end = bytes.find('\n', key_end + 1);
      if (sig_end == std::string_view::npos) return;
      const std::string_view key = bytes.substr(0, key_end);
      const std::string_view sig = bytes.substr(key_end + 1, sig_end - key_end - 1);
      const std::string_view data = bytes.substr(sig_end + 1);
      const auto whole = common::verify_minisign(key, sig, data);
      common::Blake2b512 prehash;
      prehash.update(data.substr(0, data.size() / 2));
      prehash.update(data.substr(data.size() / 2));
      const auto streamed = common::verify_minisign_prehashed(key, sig, prehash.finish());
      if (whole.has_value() != streamed.has_value() ||
          (!whole && whole.error() != streamed.error())) {
        fail("the streamed prehash and the whole data disagree");
      }
      break;
    }
  }
}

}  // namespace krvn::fuzz
