// Per-user folders of the operating system.
#pragma once

#include <filesystem>
#include <optional>

namespace krvn::platform {

// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data();
// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data();
// The user's profile folder: $HOME.
std::optional<std::filesystem::path> profile_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();
// Folder of the running executable (/proc/self/exe).
std::optional<std::filesystem::path> executable_dir();

}  // namespace krvn::platform
