// The launcher's fixed application context: identity, the window "main", the content policy, the
// shell command table of the window, the updater endpoint and the embedded page.
#pragma once

#include <cstddef>
#include <string_view>

#include "shell/context.hpp"

namespace krvn {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAppIdentifier = "pro.korvane.launcher";
inline constexpr std::string_view kProductName = "Korvane Launcher";
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; img-src 'self' data: https: http:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

// One embedded page file as the build generates it.
struct EmbeddedFile {
  std::string_view key;  // "/index.html"
  std::string_view bytes;
};

// The page files compiled into the program (generated at build time).
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// The embedded files as the shell serves them.
shell::AssetTable embedded_assets();

// The shell commands the page of the window "main" may call, each granted to that window for
// local pages, and the opener's URL scope.
shell::PermissionTable main_window_permissions();

// The whole context; reads nothing from outside the program.
shell::AppContext app_context(shell::AssetTable assets);

}  // namespace krvn
