// Decides whether the downloaded package may be installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "common/sha256.hpp"
#include "update/download.hpp"
#include "update/reply.hpp"

namespace krvn::bootstrap::update {

// Reads "update.tmp" back, compares the running digest with `sha256` when the entry has one,
// and checks the minisign signature over the bytes read back. Gives those bytes.
// Failures: "tmp read: ..." (file kept; also "tmp read: package too large: N bytes (limit M)"),
// "sha256 mismatch" and "signature: " + the verifier's text (file deleted).
std::expected<std::string, std::string> verify_package(
    const std::filesystem::path& program_dir, common::Sha256 digest, const Platform& platform,
    std::string_view base64_public_key = build::kUpdatePublicKey,
    std::uint64_t max_bytes = kMaxPackageBytes);

// Same length and equal once ASCII letters are folded; nothing trimmed.
bool digest_matches(std::string_view hex_digest, std::string_view expected);

}  // namespace krvn::bootstrap::update
