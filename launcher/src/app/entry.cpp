/*
 * Scans the arguments for an exact version flag; an empty list gives false.
 */
#include "app/entry.hpp"

namespace krvn {

bool is_version_request(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg == "--version" || arg == "-V") return true;
  }
  return false;
}

}  // namespace krvn
