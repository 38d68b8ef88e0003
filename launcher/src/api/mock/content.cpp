/*
 * Generates a repeatable mock client from small tables, with no content stored. A row's path, with
 * its version or overlay suffix, is hashed into a seed, and the seed alone determines the file's
 * bytes. The digest is taken over those same bytes and the URL carries the seed, so a range
 * generated later from that seed matches the manifest.
 */
#include "api/mock/content.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/sha256.hpp"

namespace krvn::api::mock {

namespace {

// Seeds and content both derive from these values, so changing one alters generated bytes and
// their digests.
constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kBlockSize = 4096;
// A whole number of blocks (16), so hashing a file piece by piece generates no block twice.
constexpr std::uint64_t kHashPiece = 64 * 1024;

// Rows marked true get new content with each version; the others keep theirs, so a version change
// touches only some files.
constexpr MockFile kMockFiles[] = {
    {"WorldOfTanks.exe", 2621440, true},
    {"version.xml", 512, true},
    {"paths.xml", 2048, false},
    {"res/packages/gui.pkg", 4194304, false},
    {"res/packages/scripts.pkg", 3145728, true},
    {"res/packages/maps_01.pkg", 6291456, false},
    {"res/audio/bank.bnk", 5242880, false},
    {"win32/DbgHelp.dll", 1048576, false},
    {"res_mods/readme.txt", 1024, false},
    {"res/text/lc_messages/menu.mo", 103961, false},
    {"res/text/lc_messages/settings.mo", 98304, false},
};

constexpr MockFile kMockRuFiles[] = {
    {"res/text/lc_messages/menu.mo", 130691, false},
    {"res/text/lc_messages/settings.mo", 121856, false},
};

constexpr MockFile kMockDxvkFiles[] = {
    {"d3d9.dll", 7854080, false},
    {"dxvk.conf", 1920, false},
};

// One generated block: 512 xorshift words, least significant byte first.
void fill_block(std::uint64_t seed, std::uint64_t block,
                std::array<unsigned char, kBlockSize>& out) {
  // The state depends only on the seed and block index, so a block can be made without those
  // before it. Adding 1 keeps block 0 from using the bare seed.
  std::uint64_t state = seed ^ ((block + 1) * kGolden);
  for (std::size_t word = 0; word < kBlockSize / 8; ++word) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t b = 0; b < 8; ++b) {
      out[word * 8 + b] = static_cast<unsigned char>(state >> (8 * b));
    }
  }
}

std::string sha256_of_file(std::uint64_t seed, std::uint64_t size) {
  common::Sha256 digest;
  for (std::uint64_t offset = 0; offset < size; offset += kHashPiece) {
    // Holds one piece in memory at a time; the 103961-byte file is hashed as 65536 and then 38425
    // bytes.
    digest.update(mock_file_range(seed, offset, std::min(kHashPiece, size - offset)));
  }
  return digest.finish_hex();
}

std::vector<ManifestFile> table_files(std::span<const MockFile> rows, std::string_view suffix,
                                      std::string_view version) {
  std::vector<ManifestFile> files;
  files.reserve(rows.size());
  for (const MockFile& row : rows) {
    std::string seed_text(row.path);
    if (row.versioned) {
      seed_text += '@';
      seed_text += version;
    }
    seed_text += suffix;
    files.push_back(mock_manifest_file(row, fnv1a64(seed_text)));
  }
  return files;
}

}  // namespace

std::span<const MockFile> mock_files() { return kMockFiles; }
std::span<const MockFile> mock_ru_files() { return kMockRuFiles; }
std::span<const MockFile> mock_dxvk_files() { return kMockDxvkFiles; }

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffset;
  for (char c : bytes) {
    // Without the cast, a byte above 0x7F could sign-extend where char is signed and change the
    // upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::string mock_file_url(std::uint64_t seed, std::string_view path) {
  return fmt::format("mock://{:016x}/{}", seed, path);
}

std::string mock_file_range(std::uint64_t seed, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  out.reserve(length);
  // The end saturates: callers stay inside the file, but no range may wrap around.
  const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  std::array<unsigned char, kBlockSize> buffer{};
  for (std::uint64_t pos = offset; pos < end;) {
    // Offset 5000 with length 4000 ends at 9000: block 1 gives 3192 bytes from its position 904,
    // then block 2 gives its first 808.
    const std::uint64_t block = pos / kBlockSize;
    const std::uint64_t start = block * kBlockSize;
    fill_block(seed, block, buffer);
    const std::uint64_t piece_end = std::min(start + kBlockSize, end);
    out.append(reinterpret_cast<const char*>(buffer.data()) + (pos - start), piece_end - pos);
    pos = piece_end;
  }
  return out;
}

ManifestFile mock_manifest_file(const MockFile& row, std::uint64_t seed) {
  return ManifestFile{std::string(row.path), row.size, sha256_of_file(seed, row.size),
                      mock_file_url(seed, row.path)};
}

// Every call generates and hashes all the files, overlays included, so callers should keep it off
// runtime workers and cache the result.
Manifest build_mock_manifest(std::string_view version) {
  Manifest manifest;
  manifest.version = version;
  manifest.files = table_files(kMockFiles, "", version);

  // English is the default of its group and has no files of its own, as the base files already
  // hold its texts.
  Overlay english{"lang.en", "lang", true, "English", 0, {}};
  Overlay russian{"lang.ru", "lang", false, "Русский", 0, table_files(kMockRuFiles, "#ru", "")};
  russian.total_size = sum_sizes(russian.files);
  Overlay dxvk{
      "dxvk", std::nullopt, false, "Vulkan (DXVK)", 0, table_files(kMockDxvkFiles, "#dxvk", "")};
  dxvk.total_size = sum_sizes(dxvk.files);
  manifest.overlays = {std::move(english), std::move(russian), std::move(dxvk)};

  // Counts the base files only, 22750233 bytes; overlays keep their own totals.
  manifest.total_size = sum_sizes(manifest.files);
  return manifest;
}

}  // namespace krvn::api::mock
