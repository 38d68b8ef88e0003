#include "update/verify.hpp"

#include <system_error>

#include "common/minisign.hpp"
#include "update/names.hpp"

namespace krvn::bootstrap::update {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool digest_matches(std::string_view hex_digest, std::string_view expected) {
  if (hex_digest.size() != expected.size()) return false;
  for (std::size_t i = 0; i < hex_digest.size(); ++i) {
    if (fold(hex_digest[i]) != fold(expected[i])) return false;
  }
  return true;
}

std::expected<void, std::string> verify_package(const std::filesystem::path& program_dir,
                                                common::Sha256 digest, common::Blake2b512 prehash,
                                                const Platform& platform,
                                                std::string_view base64_public_key) {
  const auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(program_dir / kPackageTmpName, ignored);
  };
  if (platform.sha256 && !digest_matches(digest.finish_hex(), *platform.sha256)) {
    discard();
    return std::unexpected(std::string("sha256 mismatch"));
  }
  if (auto ok = common::verify_minisign_prehashed(base64_public_key, platform.signature,
                                                  prehash.finish());
      !ok) {
    discard();
    return std::unexpected("signature: " + ok.error());
  }
  return {};
}

}  // namespace krvn::bootstrap::update
