/*
 * Takes the folder from the /proc/self/exe link; an unreadable link falls back to the working
 * directory.
 */
#include "program_dir.hpp"

#include <system_error>

namespace krvn::bootstrap {

std::filesystem::path program_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

}  // namespace krvn::bootstrap
