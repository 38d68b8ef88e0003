/*
 * Answers whether a Vulkan loader can be found, either as a file under the Windows folder named in
 * the environment or by opening the shared library.
 */
#include "platform/vulkan.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace krvn::platform {

bool vulkan_available() {
  const char* windows = std::getenv("WINDIR");
  if (windows == nullptr) windows = std::getenv("SystemRoot");
  if (windows != nullptr) {
    std::error_code ec;
    const std::filesystem::path root(windows);
    std::filesystem::path system = root / "SysWOW64";
    if (!std::filesystem::is_directory(system, ec)) system = root / "System32";
    return std::filesystem::is_regular_file(system / "vulkan-1.dll", ec);
  }
  // Opening the library shows only that the loader is present; no instance or device is created.
  void* loader = ::dlopen("libvulkan.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (loader == nullptr) return false;
  ::dlclose(loader);
  return true;
}

}  // namespace krvn::platform
