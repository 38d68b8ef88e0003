#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_home.hpp"
#include "updater/status.hpp"

namespace krvn::updater {
namespace {

// The status answer is read on the window's thread: the Vulkan loader is probed once for the
// process, not at every call, so the answer stays what the first probe found.
TEST(ClientInfo, VulkanIsProbedOnce) {
  testing::TempHome home;
  const auto windows = home.path() / "windows";
  const auto loader = windows / "System32" / "vulkan-1.dll";
  std::filesystem::create_directories(loader.parent_path());
  std::ofstream(loader) << "loader";
  // The Windows form of the probe looks for the loader under the system folder.
  home.set_env("WINDIR", windows.string());
  const bool first = vulkan_available();
  if (first) {
    std::filesystem::remove(loader);
  } else {
    std::ofstream(loader) << "loader";
  }
  EXPECT_EQ(vulkan_available(), first);
  EXPECT_EQ(vulkan_available(), first);
}

}  // namespace
}  // namespace krvn::updater
