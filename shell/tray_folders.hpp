// The tray icon's own folders "krvn-tray-<pid>-XXXXXX": where they go, and the clean-up of those
// left by processes that ended without removing theirs.
#pragma once

#include <filesystem>

namespace krvn::shell {

// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp (absolute paths only).
std::filesystem::path tray_folder_base();

// Removes the folders of `base` named for a process that no longer exists. Folders of live
// processes (this one included), other users' folders and anything that is not a folder of that
// name are left alone. Never fails.
void remove_stale_tray_folders(const std::filesystem::path& base);

}  // namespace krvn::shell
