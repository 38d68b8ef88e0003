// "installed.json": what the updater has installed in the client's folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/manifest.hpp"
#include "core/error.hpp"

namespace krvn::updater {

inline constexpr std::string_view kIndexFileName = "installed.json";

struct LocalFile {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const LocalFile&) const = default;
};

struct LocalIndex {
  std::optional<std::string> version;
  std::vector<std::string> overlays;
  std::vector<std::string> target_overlays;
  std::map<std::string, LocalFile> files;  // byte order of the paths
  bool operator==(const LocalIndex&) const = default;
};

// Strict reading: a member of the index or of a file entry given twice, a wrong type, a missing
// "size" or "sha256", text after the closing brace or invalid UTF-8 rejects the whole text; a
// path given twice keeps its later entry. The error is the parser's text.
std::expected<LocalIndex, std::string> parse_index(std::string_view text);
// The exact pretty form: two spaces per level, "target_overlays" only when not empty, no
// newline at the end.
Result<std::string> serialize_index(const LocalIndex& index);

// Never fails: a missing or unreadable file is the empty index, a corrupt one is logged and
// gives the empty index. When only "installed.json.tmp" is there and it parses (a save was cut
// between the flush and the rename), it is used.
LocalIndex load_index(const std::filesystem::path& install_dir);
// Creates the folder, writes a flushed temporary and renames it over "installed.json", so a
// reader finds the old index or the new one, never none and never a torn one.
Result<void> save_index(const LocalIndex& index, const std::filesystem::path& install_dir);
// The same for a text serialize_index made.
Result<void> write_index(const std::string& text, const std::filesystem::path& install_dir);

// The index records the file's path with its size and a digest equal ignoring ASCII case.
bool index_matches(const std::map<std::string, LocalFile>& files, const api::ManifestFile& file);

// Sum of the recorded sizes.
std::uint64_t index_total_size(const LocalIndex& index);

}  // namespace krvn::updater
