// The launcher on the headless backend with the state its self-update needs, a loopback web API
// and a launcher folder inside the test's temporary home.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "app/tray.hpp"
#include "commands/launcher_update.hpp"
#include "commands/pending_update.hpp"
#include "core/runtime.hpp"
#include "session/state.hpp"
#include "shell/headless.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "updater/handle.hpp"

namespace krvn::launcher_update_test {

namespace fs = std::filesystem;
using commands::LauncherUpdateCheck;
using common::Json;
using Kind = updater::UpdateState::Kind;

// Runs a coroutine from ordinary test code: it is spawned on the shared io context, on a strand of
// its own so that its steps do not overlap, and the future blocks until it ends. An exception
// thrown in the task comes out of get. Call it from the test's thread, since blocking an io thread
// could hold up the work being waited for.
template <class T>
T run_task(runtime::Task<T> task) {
  return asio::co_spawn(asio::make_strand(runtime::io()), std::move(task), asio::use_future).get();
}

// The inner block closes the stream first, so the bytes are on disk before the mode is set.
// Setting the mode explicitly replaces whatever the process's umask gave the new file.
inline void write_file(const fs::path& path, std::string_view bytes, fs::perms perms) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::permissions(path, perms);
}

// A file that cannot be opened reads as an empty string, so a case that must tell missing from
// empty has to check for existence itself.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A recognisable text for the launcher on disk, so a case can tell whether the file was replaced.
// It begins like a script, a form the program format check accepts.
inline constexpr std::string_view kOldLauncher = "#!/bin/sh\necho old launcher\n";

// What a case can vary before the app starts. The defaults describe a launcher at 0.1.25 with an
// idle client updater, no tray, no install folder and no policy.
struct AppOptions {
  std::string version = "0.1.25";
  bool mock = false;
  bool tray = false;
  std::string pubkey = "unused";
  Kind client_state = Kind::Ready;
  fs::path install_dir = {};
  std::optional<api::LauncherPolicy> policy = std::nullopt;
};

// The constructor prepares the environment and the launcher's folder, but the app exists only
// after start. Until then app_ is null, so handle, pending, check, install and the event readers
// must not be called.
class LauncherUpdateTest : public ::testing::Test {
 protected:
  LauncherUpdateTest() {
    // Tests talk to 127.0.0.1 only, whatever proxies the machine has.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      home_.set_env(name, std::nullopt);
    }
    home_.set_env("no_proxy", "*");
    fs::create_directories(launcher_dir());
    write_file(executable(), kOldLauncher, fs::perms(0755));
    // Points the update at the file in the temporary home, so that an install replaces this one
    // and not the test program that is running.
    settings_.executable = executable();
  }

  fs::path launcher_dir() const { return home_.path() / "launcher"; }
  fs::path executable() const { return launcher_dir() / "krvn-launcher"; }
  fs::path bootstrap() const { return launcher_dir() / "krvn-bootstrap"; }

  void start(const AppOptions& options = {}) {
    const std::string api_base = server_.base_url() + "/launcher/api/v1";
    shell::Builder builder;
    // The options, the address and the engine pointer are captured by value, so the setup does not
    // depend on locals of the caller.
    builder.setup([options, api_base,
                   engine = engine_](shell::AppHandle& app) -> std::expected<void, std::string> {
      Config config;
      config.api_base = api_base;
      config.mock = options.mock;
      api::ApiClient client;
      client.http = http::HttpClient(api::api_http_options(), engine);
      client.api_base = api_base;
      // Both bases lead to the same loopback server, so package downloads built on the second one
      // stay local too.
      client.cdn_base = api_base;
      client.mock = options.mock;
      updater::UpdaterShared shared;
      shared.state.kind = options.client_state;
      shared.install_dir = options.install_dir;
      // The updater takes the client before the next statement moves it into the app state; in the
      // other order it would receive a moved-from client.
      auto up = std::make_shared<updater::Updater>(
          updater::make_updater(std::make_shared<AppEmitter>(app), client, shared, 0));
      auto state = std::make_shared<AppState>(std::move(config), std::move(client), up);
      // The policy is set before the state is handed to the app, so a command that finds the state
      // finds the policy with it.
      state->launcher_policy.set(options.policy);
      app.state().manage(std::move(state));
      app.state().manage(std::make_shared<PendingUpdate>());
      if (options.tray) build_tray(app, false);
      return {};
    });
    builder.invoke_handler(&invoke_dispatcher);
    shell::AppContext context;
    context.identifier = "krvn.launcher-update.test";
    context.product_name = "Korvane";
    context.package.version = options.version;
    shell::WindowConfig main;
    main.visible = false;
    context.windows.push_back(main);
    // A placeholder address on the loopback interface. The update answers of this fixture are
    // registered on server_, under the path that update_path builds.
    context.updater = {.endpoints = {"http://127.0.0.1:1/unused"},
                       .pubkey = options.pubkey,
                       .install_mode = "passive"};
    auto started = shell::HeadlessApp::start(std::move(builder), std::move(context));
    // A failed assertion leaves only this function, with app_ still null. A case that must stop
    // there has to wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = std::move(*started);
  }

  shell::AppHandle handle() const { return app_->handle(); }
  std::shared_ptr<PendingUpdate> pending() const {
    return handle().state().try_get<PendingUpdate>();
  }

  Result<LauncherUpdateCheck> check() {
    return run_task(commands::fetch_launcher_update(handle(), settings_));
  }
  Result<void> install() {
    return run_task(commands::install_launcher_update(handle(), settings_));
  }

  // The page's JSON form of a command's error.
  static std::string page_message(const AppError& error) {
    // An error without a message member gives an empty string instead of throwing.
    return error.to_page_json().value("message", "");
  }

  // Must agree with the API base set in start. For "linux" and the default version it gives
  // /launcher/api/v1/launcher/update/linux/x86_64/0.1.25.
  std::string update_path(std::string_view target, std::string_view version = "0.1.25") const {
    return "/launcher/api/v1/launcher/update/" + std::string(target) + "/x86_64/" +
           std::string(version);
  }
  void reply(int status, std::string body, std::string_view target = "linux",
             std::string_view version = "0.1.25") {
    server_.answer("GET", update_path(target, version), status, std::move(body));
  }

  // Payloads keep the order in which the events were recorded, so a case can compare the whole
  // sequence.
  std::vector<shell::OrderedJson> events_named(std::string_view name) const {
    std::vector<shell::OrderedJson> out;
    for (const auto& event : app_->events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  // The payloads are compared as text, which makes the order of their members part of what is
  // checked.
  std::vector<std::string> progress_events() const {
    std::vector<std::string> out;
    for (const auto& payload : events_named(commands::kLauncherProgressEvent)) {
      out.push_back(payload.dump());
    }
    return out;
  }

  // Declared first and so destroyed last: the files and the changed environment outlive the
  // server, the engine and the app.
  krvn::testing::TempHome home_;
  krvn::testing::TestServer server_;
  // Ends before the server, so its connections are closed rather than left idle.
  std::shared_ptr<http::Engine> engine_ = http::Engine::create().value();
  commands::LauncherUpdateSettings settings_;
  // Declared last so that it is destroyed first, while the engine, the server and the folders it
  // uses still exist.
  std::unique_ptr<shell::HeadlessApp> app_;
};

}  // namespace krvn::launcher_update_test
