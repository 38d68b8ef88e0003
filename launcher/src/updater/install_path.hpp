// A manifest path joined to the install folder, refused when it could leave the folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace krvn::updater {

// `relative` uses '/' or '\' between folders. Refused (Validation "unsafe path in manifest:
// {}"): empty, absolute or rooted ("/x", "\x", "\\srv\s\x"), a drive ("C:x"), a ".." anywhere,
// a leading ".", a NUL byte. Empty and "." segments inside are dropped.
Result<std::filesystem::path> join_install_path(const std::filesystem::path& install_dir,
                                                std::string_view relative);

}  // namespace krvn::updater
