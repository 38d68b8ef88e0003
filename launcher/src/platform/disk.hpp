// Free disk space and folder URIs for the install folder commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace krvn::platform {

// Free bytes (for unprivileged use) of the volume holding `path` or, when it does not exist,
// its nearest existing ancestor; empty parents are skipped. Nothing when no path on the way
// exists or the query fails.
std::optional<std::uint64_t> free_space_near(const std::filesystem::path& path);

// "file:///a%20b/" for the folder /a b: a URI names the folder itself, not a file in it.
std::string folder_uri(const std::filesystem::path& folder);

}  // namespace krvn::platform
