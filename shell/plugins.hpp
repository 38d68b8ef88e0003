// The shell's plugins, in the order an application usually registers them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace krvn::shell {

// A second start of the program hands its arguments (argv[0] included) and working folder to
// the first instance; this runs there on the main thread.
using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// One running instance per `key` (the application id plus whatever separates instances, e.g.
// a profile suffix: different keys run side by side). A second start sends its arguments and
// working folder to the first and ends start-up with exit code 0; when the first cannot be
// reached its set-up fails.
std::unique_ptr<Plugin> single_instance_plugin(std::string key, SecondInstanceCallback callback);

// JSON key-value store (see shell/store.hpp; files live in AppHandle::app_data_dir()).
std::unique_ptr<Plugin> store_plugin();
// Registered for completeness; it grants the page nothing ("plugin:shell|..." has no commands).
std::unique_ptr<Plugin> shell_plugin();
// "plugin:dialog|open" with {"directory": true}: the folder chooser; answers the path or null.
std::unique_ptr<Plugin> dialog_plugin();
// "plugin:opener|open_url" with {"url": ...}: opens the URL when the opener scope of the
// permission table allows it, else fails with "Not allowed to open url <url>".
std::unique_ptr<Plugin> opener_plugin();
// "plugin:process|exit" with {"code": n} and "plugin:process|restart".
std::unique_ptr<Plugin> process_plugin();
// Holds the context's updater configuration; downloading and installing are not built yet.
std::unique_ptr<Plugin> updater_plugin();

struct WindowStateOptions {
  std::string file_name = ".window-state.json";  // in AppHandle::app_data_dir()
};
// Keeps each window's position (only the position) across runs: restored when the window is
// created, saved when it is destroyed and at exit.
std::unique_ptr<Plugin> window_state_plugin(WindowStateOptions options = {});

}  // namespace krvn::shell
