/*
 * Builds the path segment by segment, treating '/' and '\' alike on any platform, so that only
 * plain names are appended to the install folder.
 */
#include "updater/install_path.hpp"

#include <string>

namespace krvn::updater {

Result<std::filesystem::path> join_install_path(const std::filesystem::path& install_dir,
                                                std::string_view relative) {
  const auto refused = [&] {
    return std::unexpected(
        AppError::validation("unsafe path in manifest: " + std::string(relative)));
  };
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return refused();
  // Refuses a colon at any position, not just after a drive letter.
  if (relative.find(':') != std::string_view::npos) return refused();
  if (relative.find('\0') != std::string_view::npos) return refused();

  std::filesystem::path out = install_dir;
  bool first = true;
  std::size_t start = 0;
  // With <=, a trailing separator yields one last empty segment, which is dropped: "a//b/./c/"
  // becomes a/b/c.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view segment = relative.substr(start, end - start);
    if (segment == "..") return refused();
    if (segment == "." && first) return refused();
    if (!segment.empty() && segment != ".") out /= std::string(segment);
    first = false;
    start = end + 1;
  }
  if (out == install_dir) return refused();  // nothing but separators and dots
  return out;
}

}  // namespace krvn::updater
