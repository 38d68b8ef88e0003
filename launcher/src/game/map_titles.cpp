/*
 * Finds a map's display title by looking up its name plus "/name" in the game's binary catalogue,
 * falling back to words made from the name itself. map_title loads the whole file, mo_lookup walks
 * the table of keys through Reader, and title_from_map_name serves when the file cannot be opened
 * or gives no usable text. Offsets and lengths come from the file, so Reader checks them against
 * its size before reading.
 */
#include "game/map_titles.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "common/text.hpp"

namespace krvn::game {
namespace {

struct Reader {
  std::string_view bytes;
  bool big_endian = false;

  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    if (at + 4 > bytes.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      // The most significant byte is taken first: index 0 in a big-endian file, index 3 in a
      // little-endian one.
      const auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? i : 3 - i)]);
      value = (value << 8) | byte;
    }
    return value;
  }

  // The string described by the (length, offset) pair at `at`, when all of it lies in the file.
  std::optional<std::string_view> string_at(std::uint64_t at) const {
    auto length = u32(at);
    auto offset = u32(at + 4);
    if (!length || !offset) return std::nullopt;
    // The sum is made in 64 bits; in 32 bits a large offset plus a length could wrap and pass the
    // check.
    if (std::uint64_t{*offset} + *length > bytes.size()) return std::nullopt;
    return bytes.substr(*offset, *length);
  }
};

}  // namespace

std::optional<std::string> mo_lookup(std::string_view mo, std::string_view key) {
  if (mo.size() < 4) return std::nullopt;
  Reader reader{mo, false};
  const auto magic = *reader.u32(0);
  // The first read assumes little-endian order, so a big-endian file shows its magic number with
  // the bytes reversed.
  if (magic == 0xde120495u) {
    reader.big_endian = true;
  } else if (magic != 0x950412deu) {
    return std::nullopt;
  }
  // The three header fields read below end at byte 20, so their reads cannot come back empty.
  if (mo.size() < 20) return std::nullopt;
  const std::uint32_t count = *reader.u32(8);
  const std::uint64_t ids = *reader.u32(12);
  const std::uint64_t translations = *reader.u32(16);
  // Only the entries whose descriptor lies in the file can match: a count far past the end
  // must not buy a scan of the whole entry limit for twenty bytes.
  const std::uint64_t in_file = ids < mo.size() ? (mo.size() - ids) / 8 : 0;
  const std::uint64_t limit = std::min<std::uint64_t>({count, in_file, kMaxCatalogueEntries});
  for (std::uint64_t i = 0; i < limit; ++i) {
    auto id = reader.string_at(ids + 8 * i);
    if (!id || id->size() != key.size() || *id != key) continue;
    auto translation = reader.string_at(translations + 8 * i);
    // An unusable translation does not end the search; a later entry with the same key may still
    // serve.
    if (!translation || !common::is_valid_utf8(*translation)) continue;
    const auto trimmed = common::trim(*translation);
    if (trimmed.empty()) continue;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::string title_from_map_name(std::string_view map) {
  std::string_view rest = map;
  if (const auto underscore = map.find('_'); underscore != std::string_view::npos) {
    // Only an all-digit prefix is dropped, so "05_prohorovka" loses "05" and "el_hallouf" keeps
    // "el". An empty prefix counts as digits, which removes a leading underscore.
    bool digits = true;
    for (char c : map.substr(0, underscore)) digits = digits && c >= '0' && c <= '9';
    if (digits) rest = map.substr(underscore + 1);
  }
  std::string title;
  std::size_t begin = 0;
  // The last piece ends at rest.size(), which puts begin one past it and stops the loop. Doubled
  // underscores give empty pieces, which add no space.
  while (begin <= rest.size()) {
    const auto end = std::min(rest.find('_', begin), rest.size());
    const std::string_view piece = rest.substr(begin, end - begin);
    if (!piece.empty()) {
      // The first character's length in UTF-8, from its lead byte.
      const auto lead = static_cast<unsigned char>(piece[0]);
      std::size_t first = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      // A character cut short at the end of the piece must not reach past it.
      first = std::min(first, piece.size());
      if (!title.empty()) title.push_back(' ');
      title += common::to_upper(piece.substr(0, first));
      title.append(piece.substr(first));
    }
    begin = end + 1;
  }
  return title;
}

std::string map_title(const std::filesystem::path& install_dir, std::string_view map) {
  std::ifstream in(install_dir / "res" / "text" / "lc_messages" / "arenas.mo", std::ios::binary);
  if (in) {
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto title = mo_lookup(bytes, std::string(map) + "/name")) return *title;
  }
  return title_from_map_name(map);
}

}  // namespace krvn::game
