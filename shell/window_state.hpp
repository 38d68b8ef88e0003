// Saved window positions: one JSON object of {"<label>": {"x": int, "y": int}}.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "shell/app.hpp"

namespace krvn::shell {

using WindowPositions = std::map<std::string, Position, std::less<>>;

// A missing file is an empty set. Entries that are not two integers are skipped; a file that
// is not a JSON object is an error.
std::expected<WindowPositions, std::string> load_window_positions(
    const std::filesystem::path& file);
// Writes atomically (temporary + rename); creates the folder when missing.
std::expected<void, std::string> save_window_positions(const std::filesystem::path& file,
                                                       const WindowPositions& positions);

}  // namespace krvn::shell
