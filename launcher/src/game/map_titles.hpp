// Map display titles from the game's gettext catalogue "res/text/lc_messages/arenas.mo", with a
// title made from the map's own name when the catalogue has none.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::game {

inline constexpr std::size_t kMaxCatalogueEntries = 100000;

// The trimmed translation of `key` in a .mo file of either byte order; nothing when the file is
// malformed, the key is missing or its translation is blank or not UTF-8.
std::optional<std::string> mo_lookup(std::string_view mo, std::string_view key);

// "05_prohorovka" -> "Prohorovka", "el_hallouf" -> "El Hallouf".
std::string title_from_map_name(std::string_view map);

// The catalogue's "{map}/name", else the title made from the name.
std::string map_title(const std::filesystem::path& install_dir, std::string_view map);

}  // namespace krvn::game
