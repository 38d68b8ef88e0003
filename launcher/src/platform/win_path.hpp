// Relative paths written the Windows way (manifests, mod archives): both '/' and '\' separate,
// and a path must stay inside the folder it is joined to.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace krvn {

// The plain-name components of a relative path, or nothing when it is empty, holds a NUL, is
// absolute (a root,
// a drive, a UNC, device or verbatim path), has a colon in a name ("C:x", "a/b:s"), begins
// with "." or holds ".." anywhere. Repeated separators and inner "." components are dropped, as Windows' own
// path parsing does.
std::optional<std::vector<std::string_view>> relative_components(std::string_view path);

// `folder` joined with the components of `path`; nothing when relative_components refuses it.
std::optional<std::filesystem::path> join_relative(const std::filesystem::path& folder,
                                                   std::string_view path);

}  // namespace krvn
