// A small program of the shell for the single-instance tests:
//   shell_instance_peer <key> <report-file> [args...]
// As first instance it writes "<report-file>.ready", waits for one later start, writes that
// start's arguments and folder to <report-file> as JSON and ends with 0 (3 after 20 s idle).
// As later instance it hands over and ends with whatever the shell decides.
//   shell_instance_peer --descriptors <report-file>
// writes the descriptors it was started with to <report-file> as a JSON array and ends.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "testing/open_descriptors.hpp"

int main(int argc, char** argv) {
  using namespace krvn::shell;
  if (argc == 3 && std::string(argv[1]) == "--descriptors") {
    const nlohmann::json fds = krvn::testing::open_descriptors();
    std::ofstream(argv[2]) << fds.dump();
    return 0;
  }
  if (argc < 3) {
    std::fputs("usage: shell_instance_peer <key> <report-file> [args...]\n", stderr);
    return 2;
  }
  const std::string key = argv[1];
  const std::string report = argv[2];

  AppContext context;
  context.identifier = "krvn.shell.peer";
  context.windows.push_back(WindowConfig{});

  Builder builder;
  builder.plugin(single_instance_plugin(
      key, [report](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
        nlohmann::json out{{"args", args}, {"cwd", cwd}};
        (void)krvn::common::atomic_write(report, out.dump());
        app.exit(0);
      }));
  builder.setup([report](AppHandle& app) -> std::expected<void, std::string> {
    // Ends an instance that nobody talks to, so a failed test leaves no process behind.
    std::thread([app] {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      app.exit(3);
    }).detach();
    auto ready = krvn::common::atomic_write(report + ".ready", "ready");
    if (!ready) return std::unexpected(ready.error());
    return {};
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "peer: %s\n", app.error().c_str());
    return 2;
  }
  auto result = app->run();
  if (!result) {
    std::fprintf(stderr, "peer: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
