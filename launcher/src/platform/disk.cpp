/*
 * Measures the free space around a path that may not exist yet, and writes a folder as a file URI.
 */
#include "platform/disk.hpp"

#include <sys/statvfs.h>

#include <cctype>

#include <fmt/format.h>

namespace krvn::platform {

std::optional<std::uint64_t> free_space_near(const std::filesystem::path& path) {
  for (std::filesystem::path current = path; !current.empty();) {
    std::error_code error;
    // A failed query counts as not existing, so the walk goes on to the parent.
    if (std::filesystem::exists(current, error)) {
      struct statvfs info {};
      if (::statvfs(current.c_str(), &info) != 0) return std::nullopt;
      // Widened before multiplying, so a narrower block count cannot overflow: 1000 blocks of 4096
      // bytes give 4096000.
      return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }
    auto parent = current.parent_path();
    // The root is its own parent; without this test the loop would not end.
    if (parent == current) break;
    current = std::move(parent);
  }
  return std::nullopt;
}

std::string folder_uri(const std::filesystem::path& folder) {
  std::string path = std::filesystem::absolute(folder).lexically_normal().string();
  if (path.empty() || path.back() != '/') path.push_back('/');
  std::string uri = "file://";
  // Escapes byte by byte, so "é" becomes "%C3%A9". The unsigned type also keeps std::isalnum
  // within its allowed range.
  for (unsigned char c : path) {
    const bool plain = std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' ||
                       c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

}  // namespace krvn::platform
