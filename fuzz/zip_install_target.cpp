// The installer on a downloaded package file: whatever the ZIP holds, the install either puts
// a launcher entry in place or fails leaving the old launcher as it was.
#include <fstream>
#include <iterator>
#include <string>

#include "driver.hpp"
#include "update/install.hpp"

namespace krvn::fuzz {
namespace {

namespace fs = std::filesystem;

std::string read_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void one_input(std::string_view bytes) {
  ScratchDir scratch;
  const fs::path exe = scratch.path() / "krvn-launcher";
  const fs::path package = scratch.path() / "update.tmp";
  write_file(exe, "old launcher");
  write_file(scratch.path() / "launcher.version", "0.1.0");
  write_file(package, bytes);
  auto installed = bootstrap::update::install_package(scratch.path(), package, "0.2.0");
  if (installed) {
    if (read_back(scratch.path() / "launcher.version") != "0.2.0") fail("install not recorded");
    if (fs::exists(package)) fail("package left after an install");
  } else {
    if (read_back(exe) != "old launcher") fail("failed install changed the launcher");
    if (read_back(scratch.path() / "launcher.version") != "0.1.0") fail("failed install recorded");
  }
  if (fs::exists(scratch.path() / "krvn-launcher.new") && installed) fail("staged file left");
}

}  // namespace krvn::fuzz
