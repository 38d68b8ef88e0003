// A small windowed program of the shell for the automation test: shows a page whose script
// shows the window, and answers the command "echo" with its arguments. Ends when the window
// closes, or with 3 after 60 s.
#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/app.hpp"
#include "shell/gtk.hpp"

int main() {
  using namespace krvn::shell;
  AppContext context;
  context.identifier = "krvn.shell.pagepeer";
  context.product_name = "Shell Page Peer";
  WindowConfig main;
  main.width = 480;
  main.height = 320;
  main.visible = false;
  context.windows.push_back(main);
  context.csp = "default-src 'self'";
  context.assets.files.emplace(
      "/index.html", Asset::borrowed("<!doctype html><meta charset=\"utf-8\"><title>peer</title>"
                                     "<script type=\"module\" src=\"/app.js\"></script><p>peer</p>",
                                     "text/html"));
  context.assets.files.emplace(
      "/app.js",
      Asset::borrowed("window.__KRVN__.invoke('plugin:window|show');", "text/javascript"));
  context.permissions.allow("plugin:window|show");

  Builder builder;
  builder.backend(make_gtk_backend());
  builder.setup([](AppHandle& app) -> std::expected<void, std::string> {
    std::thread([app] {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      app.exit(3);
    }).detach();
    return {};
  });
  builder.invoke_handler([](Invocation call) {
    if (call.command != "echo") return false;
    call.reply.ok(call.args);
    return true;
  });
  auto app = builder.build(std::move(context));
  if (!app) return 2;
  auto code = app->run();
  if (!code) {
    std::fprintf(stderr, "page peer: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
}
