#include "update/names.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/text.hpp"

namespace krvn::bootstrap::update {

std::string launcher_file_name() { return std::string(common::kLauncherExeName); }

std::filesystem::path launcher_path(const std::filesystem::path& program_dir) {
  return program_dir / launcher_file_name();
}

std::filesystem::path staged_launcher_path(const std::filesystem::path& program_dir) {
  return program_dir / (launcher_file_name() + ".new");
}

std::filesystem::path backup_launcher_path(const std::filesystem::path& program_dir) {
  return program_dir / (launcher_file_name() + ".old");
}

std::string platform_key() {
  return fmt::format("{}-{}", common::kBootstrapUpdateTarget, common::kUpdateArch);
}

std::string user_agent() {
  return fmt::format("MirqBootstrap/{} ({})", kBootstrapVersion, common::kOsName);
}

std::string default_api_base() {
  auto panel = common::strip_trailing_slashes(common::trim(build::kWebPanel));
  return std::string(panel) + "/launcher/api/v1";
}

}  // namespace krvn::bootstrap::update
