#include "updater/install_path.hpp"

#include "updater/plan.hpp"

namespace krvn::updater {

Result<std::filesystem::path> join_install_path(const std::filesystem::path& install_dir,
                                                std::string_view relative) {
  return safe_join(install_dir, relative);
}

}  // namespace krvn::updater
