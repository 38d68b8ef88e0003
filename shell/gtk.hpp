// The GTK 3 + WebKitGTK backend (library krvn_shell_gtk).
//
// With KRVN_AUTOMATION=1 in the environment the web context allows WebKit automation and an
// automation session's "create-web-view" is answered with the main window's view, so that
// WebKitWebDriver can drive the window. Nothing else changes.
#pragma once

#include <memory>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace krvn::shell {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace krvn::shell
