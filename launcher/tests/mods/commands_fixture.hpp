// A headless launcher whose mods commands talk to a local catalog server, with catalogs signed
// by a key made in the test.
#pragma once


#include <fstream>
#include <map>

#include "app/dispatcher.hpp"
#include "app/tray.hpp"
#include "common/fs.hpp"
#include "session/state.hpp"
#include "commands/pending_update.hpp"
#include "launcher/tests/api/http_test_util.hpp"
#include "launcher/tests/mods/mod_fixture.hpp"
#include "mods/index.hpp"
#include "shell/headless.hpp"
#include "testing/running_program.hpp"
#include "updater/handle.hpp"

namespace krvn::mods::test {

namespace fs = std::filesystem;

// The sleeper under the game's name, running until it is dropped.
class RunningGame {
 public:
  // The copy is made while the constructor's argument is evaluated, so the file is in place before
  // the program starts.
  explicit RunningGame(const fs::path& exe) : program_(sleeper_at(exe)) {}

 private:
  // Static because it runs before program_ exists. Overwriting lets a case start the game again at
  // the same path.
  static const fs::path& sleeper_at(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(KRVN_TEST_SLEEPER, exe, fs::copy_options::overwrite_existing);
    return exe;
  }
  testing::RunningProgram program_;
};

// A case usually writes files, publishes a catalog, calls start and then sends commands with call.
// Anything that goes through app_ needs start first, while files, catalogs and the saved index can
// also be changed while the app runs.
class ModsCommands : public ::testing::Test {
 protected:
  using Kind = updater::UpdateState::Kind;

  ModsCommands() {
    krvn::testing::bypass_proxies(home_);
    fs::create_directories(game_);
    // The sentinel lies one level above the install folder. If its text changes, a command has
    // reached outside that folder.
    std::ofstream(sentinel_) << "sentinel";
    // An empty catalog is served from the beginning, so a command that reads it gets a valid
    // answer even if the case publishes nothing.
    publish({});
  }

  // May be called again once app_ has been reset, for example to try another updater state over
  // the same files.
  void start(Kind state = Kind::Ready) {
    const std::string base = server_.base_url() + "/api";
    shell::Builder builder;
    builder.setup([this, state, base](shell::AppHandle& app) -> std::expected<void, std::string> {
      Config config;
      // Only the key of this fixture's signer is accepted, so signed_by with signer_ is what makes
      // a mod verify.
      config.mods_pubkeys = {signer_.public_hex()};
      api::ApiClient client;
      client.api_base = base;
      updater::UpdaterShared shared;
      shared.state.kind = state;
      shared.install_dir = game_;
      // The shared state is moved because it is not needed again, but the client is passed on as a
      // copy: the app state in the next statement uses it too.
      auto up = std::make_shared<updater::Updater>(
          updater::make_updater(std::make_shared<AppEmitter>(app), client, std::move(shared), 0));
      app.state().manage(std::make_shared<AppState>(std::move(config), client, up));
      app.state().manage(std::make_shared<PendingUpdate>());
      return {};
    });
    builder.invoke_handler(&invoke_dispatcher);
    shell::AppContext context;
    context.identifier = "krvn.mods.test";
    context.product_name = "Korvane";
    context.package.version = "0.1.25";
    shell::WindowConfig main;
    context.windows.push_back(main);
    auto started = shell::HeadlessApp::start(std::move(builder), std::move(context));
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = std::move(*started);
  }

  // A file served at /files/<name>, listed under `path`.
  CatalogFile served(const std::string& path, const std::string& content) {
    // The counter gives each file an address unrelated to its install path, the first being
    // /files/0. Two entries with the same path can therefore carry different bytes, and
    // file_requests can visit every address handed out.
    const std::string name = "/files/" + std::to_string(next_file_++);
    server_.answer("GET", name, 200, content);
    return file_of(path, content, server_.base_url() + name);
  }

  // Replaces the catalog served so far. A running app sees the new one with its next command,
  // which is how a case publishes a new version.
  void publish(const std::vector<CatalogMod>& mods) {
    common::OrderedJson list = common::OrderedJson::array();
    for (const auto& mod : mods) list.push_back(common::to_json(mod));
    server_.answer("GET", "/api/mods", 200, common::OrderedJson{{"mods", list}}.dump());
  }

  std::expected<common::Json, common::Json> call(const std::string& command,
                                                 const std::string& slug = {}) {
    // An empty slug sends an object without that member, the form used for mods_list.
    return app_->invoke(command, slug.empty() ? common::Json::object()
                                              : common::Json{{"slug", slug}});
  }
  // Takes the error's code, or its message when there is no code. A success gives "<ok>", so an
  // unexpected success shows up as a readable difference.
  static std::string code_of(const std::expected<common::Json, common::Json>& answer) {
    if (answer) return "<ok>";
    return answer.error().value("code", answer.error().value("message", std::string("?")));
  }

  static fs::path kMods() { return "krvn_mods_backup"; }

  // Mod "m" installed over the player's "player v1" at `path`; the player then put "player v2"
  // there after removing the mod's file by hand, so the uninstall that follows finds the
  // backup's place taken.
  void install_over_a_file_the_player_replaces(const std::string& path) {
    write(game_ / path, "player v1");
    publish({signed_by(signer_, mod_of("m", "1", {served(path, "mod")}))});
    start();
    ASSERT_TRUE(call("mod_install", "m"));
    write(game_ / path, "player v2");
    // Clearing the file list while the backup list stays means the uninstall has no file to delete
    // at this path. It goes on to restore "player v1" and meets "player v2" there.
    InstalledState index = load_installed_mods(game_);
    index.mods.at("m").files.clear();
    ASSERT_TRUE(save_installed_mods(index, game_));
  }

  // A failed read gives a marker, so a missing file differs from an empty one and a comparison
  // needs no separate existence check.
  std::string read(const fs::path& path) const {
    auto bytes = common::read_file(path);
    return bytes ? *bytes : std::string("<missing>");
  }
  void write(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) {
      if (e.name == "mods://progress") out.push_back(e.payload.dump());
    }
    return out;
  }
  // Adds up the requests for every address that served has given out, so zero proves that no mod
  // file was downloaded.
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (int i = 0; i < next_file_; ++i) n += server_.requests_to("/files/" + std::to_string(i)).size();
    return n;
  }

  // The folder paths are built from home_ and must come after it. The app is declared after the
  // server and the signer, so it is destroyed while they still exist.
  krvn::testing::TempHome home_;
  fs::path root_ = home_.path() / "Games";
  fs::path game_ = root_ / "Korvane";
  fs::path sentinel_ = root_ / "sentinel.txt";
  krvn::testing::TestServer server_;
  krvn::testing::ModSigner signer_;
  std::unique_ptr<shell::HeadlessApp> app_;
  int next_file_ = 0;
};

}  // namespace krvn::mods::test
