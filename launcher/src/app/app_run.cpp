// `run` and the process entry: the one file that names the GTK backend, so that programs which
// never open the window (tests, the page host) do not link WebKit and GTK.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/entry.hpp"
#include "app/log_setup.hpp"
#include "build_config.hpp"
#include "common/platform.hpp"
#include "core/runtime.hpp"
#include "shell/backend.hpp"
#include "shell/gtk.hpp"

namespace krvn {
namespace {

constexpr int kStartupFailure = 101;

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int run(ThreadCreate create) {
  auto context = build_context_on_big_stack(create);
  if (!context) {
    report(context.error());
    return kStartupFailure;
  }
  shell::Builder builder = make_builder();
  builder.backend(shell::make_gtk_backend());
  auto app = builder.build(std::move(*context));
  if (!app) {
    report("error while building the application: " + app.error());
    return kStartupFailure;
  }
  auto code = app->run();
  // Tasks still running (a download saving its index) must end before exit destroys what
  // they use.
  runtime::shutdown();
  if (!code) report("error while running the application: " + code.error());
  return runtime::finish(code ? *code : kStartupFailure, [&] {
    if (auto log = app->handle().state().try_get<logging::LogWriterGuard>()) log->flush();
  });
}

int launcher_main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  if (is_version_request(args)) {
    std::string line =
        std::string(common::kLauncherStem) + " " + std::string(build::kLauncherVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return run();
}

}  // namespace krvn
