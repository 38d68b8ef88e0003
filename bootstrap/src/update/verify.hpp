// Decides whether the downloaded package may be installed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "common/minisign.hpp"
#include "common/sha256.hpp"
#include "update/reply.hpp"

namespace krvn::bootstrap::update {

// Compares the download's running SHA-256 with `sha256` when the entry has one, then checks the
// minisign signature against the download's running BLAKE2b-512; "update.tmp" is not read again.
// Failures: "sha256 mismatch" and "signature: " + the verifier's text; both delete the file.
std::expected<void, std::string> verify_package(
    const std::filesystem::path& program_dir, common::Sha256 digest, common::Blake2b512 prehash,
    const Platform& platform, std::string_view base64_public_key = build::kUpdatePublicKey);

// Same length and equal once ASCII letters are folded; nothing trimmed.
bool digest_matches(std::string_view hex_digest, std::string_view expected);

}  // namespace krvn::bootstrap::update
