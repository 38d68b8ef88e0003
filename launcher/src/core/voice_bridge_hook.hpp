// What the game launch asks of the voice engine before it starts the game: rewrite the bridge
// file for the install folder it launches from. The set-up hook registers it as shared state.
#pragma once

#include <filesystem>
#include <functional>

namespace krvn {

struct VoiceBridgeRewrite {
  std::function<void(const std::filesystem::path& install_dir)> rewrite;
};

}  // namespace krvn
