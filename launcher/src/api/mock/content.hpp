// The mock content base: a fixed set of client files whose bytes are generated from one 64-bit
// seed per file, the same on every machine and in every run, so install, update, resume and
// verification can be exercised offline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/manifest.hpp"

namespace krvn::api::mock {

struct MockFile {
  std::string_view path;
  std::uint64_t size;
  bool versioned;  // the seed text includes the client version
};

// The base client, the Russian overlay and the Vulkan overlay, in table order.
std::span<const MockFile> mock_files();
std::span<const MockFile> mock_ru_files();
std::span<const MockFile> mock_dxvk_files();

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes);

// "mock://" + 16 lower-case hex digits of the seed + "/" + path.
std::string mock_file_url(std::uint64_t seed, std::string_view path);

// Exactly `length` bytes of the file with this seed from `offset` on. Stateless; touches only
// the 4096-byte blocks the range covers.
std::string mock_file_range(std::uint64_t seed, std::uint64_t offset, std::uint64_t length);

// The row as a manifest entry; hashes the file's bytes in pieces of at most 64 KiB.
ManifestFile mock_manifest_file(const MockFile& row, std::uint64_t seed);

// The whole mock manifest for a client version. CPU-bound (hashes every mock byte): run it on
// the blocking pool.
Manifest build_mock_manifest(std::string_view version);

}  // namespace krvn::api::mock
