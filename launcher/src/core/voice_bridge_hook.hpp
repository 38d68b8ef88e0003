// What the settings command asks of the voice engine once the settings are saved: rewrite the
// game bridge file for the install folder. The voice subsystem registers it as shared state.
#pragma once

#include <filesystem>
#include <functional>

namespace krvn {

struct VoiceBridgeRewrite {
  std::function<void(const std::filesystem::path& install_dir)> rewrite;
};

}  // namespace krvn
