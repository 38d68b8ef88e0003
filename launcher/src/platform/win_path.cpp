#include "platform/win_path.hpp"

namespace krvn {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::vector<std::string_view>> relative_components(std::string_view path) {
  // No file name holds a NUL, and the system would cut the path there.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  // A root ("\x", "/x", "\\srv\s", "\\?\C:"), or a drive prefix with or without a root.
  if (is_separator(path.front())) return std::nullopt;
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return std::nullopt;

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
    } else if (!part.empty()) {
      // On Windows "name:x" is a stream of another file, or a device: never a plain name.
      if (part.find(':') != std::string_view::npos) return std::nullopt;
      parts.push_back(part);
    }
    first = false;
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::optional<std::filesystem::path> join_relative(const std::filesystem::path& folder,
                                                   std::string_view path) {
  auto parts = relative_components(path);
  if (!parts) return std::nullopt;
  std::filesystem::path out = folder;
  for (auto part : *parts) out /= std::filesystem::path(std::string(part));
  return out;
}

}  // namespace krvn
