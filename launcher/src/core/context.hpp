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

// One embedded page file as the build generates it: one Brotli stream.
struct EmbeddedFile {
  std::string_view key;  // "/index.html"
  std::string_view compressed;
  std::size_t plain_size = 0;
};

// A CSP hash source of one document's inline script; a row with an empty hash only says that the
// document has its own (empty) list.
struct EmbeddedDocumentHash {
  std::string_view document;
  std::string_view hash;
};

// The page compiled into the program (generated at build time from launcher/web).
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
extern const std::string_view kEmbeddedScriptHashes[];  // "'sha256-…'" of each script file
extern const std::size_t kEmbeddedScriptHashCount;
extern const EmbeddedDocumentHash kEmbeddedDocumentHashes[];
extern const std::size_t kEmbeddedDocumentHashCount;

// The embedded files as the shell serves them.
shell::AssetTable embedded_assets();

// The shell commands the page of the window "main" may call, each granted to that window for
// local pages, and the opener's URL scope.
shell::PermissionTable main_window_permissions();

// The whole context; reads nothing from outside the program.
shell::AppContext app_context(shell::AssetTable assets);

}  // namespace krvn
