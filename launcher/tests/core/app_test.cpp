#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/context.hpp"
#include "core/refresh_signal.hpp"
#include "session/store.hpp"
#include "core/settings.hpp"
#include "shell/headless.hpp"
#include "session/state.hpp"
#include "commands/pending_update.hpp"
#include "updater/handle.hpp"
#include "testing/temp_home.hpp"
#include "voice/net/hub.hpp"

namespace krvn {
namespace {

using namespace std::chrono_literals;
using common::Json;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole launcher (plugins, start-up hook, handlers, dispatcher) on the headless backend in
// a fresh home with the offline mock switched on.
class LauncherApp : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set_env("MOCK_API", "1");
    home_.set_env("MOCK_CDN", std::nullopt);
    home_.set_env("KRVN_LOG", std::nullopt);
    home_.set_env("KRVN_API_BASE", "http://127.0.0.1:9/launcher/api/v1/");
    auto started = shell::HeadlessApp::start(make_builder(), app_context(embedded_assets()));
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = std::move(*started);
    ASSERT_TRUE(app_->running());
  }

  std::filesystem::path log_dir() const {
    return home_.path() / "home/.local/share" / std::string(kAppIdentifier) / "logs";
  }
  // Today's log file (the only one in a fresh home).
  std::string log_text() const {
    for (const auto& entry : std::filesystem::directory_iterator(log_dir())) {
      if (entry.path().filename().string().starts_with("launcher.log.")) {
        return read_all(entry.path());
      }
    }
    return {};
  }
  std::string wait_for_log(std::string_view text) const {
    std::string log;
    for (int i = 0; i < 500; ++i) {
      log = log_text();
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    return log;
  }

  testing::TempHome home_;
  std::unique_ptr<shell::HeadlessApp> app_;
};

// What sits in settings.json's place decides the start: a folder is a store that cannot be
// opened and ends it (the log says why), a FIFO or a link to a device is a corrupt store that
// is set aside, and the launcher starts with the defaults. Nothing hangs, nothing grows.
TEST(LauncherStart, TheSettingsStoreEntryDecidesTheStart) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"folder", [](const auto& p) { std::filesystem::create_directories(p); }, false},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    home.set_env("MOCK_API", "1");
    home.set_env("KRVN_LOG", std::nullopt);
    const auto data = home.path() / "home/.local/share" / std::string(kAppIdentifier);
    const auto config = home.path() / "home/.config" / std::string(kAppIdentifier);
    std::filesystem::create_directories(config);
    const auto settings = config / "settings.json";
    c.plant(settings);

    auto started = shell::HeadlessApp::start(make_builder(), app_context(embedded_assets()));
    ASSERT_EQ(started.has_value(), c.starts) << (started ? "" : started.error());
    const std::string needle = c.starts ? "launcher starting" : "start-up failed";
    std::string log;
    for (int i = 0; i < 500 && log.find(needle) == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(data / "logs", ec)) {
        if (entry.path().filename().string().starts_with("launcher.log.")) {
          log = read_all(entry.path());
        }
      }
    }
    if (!c.starts) {
      EXPECT_EQ(started.error(), "io error: store: cannot read " + settings.string() +
                                     ": Is a directory (os error 21)");
      EXPECT_NE(log.find(" ERROR krvn_launcher_lib: start-up failed: " + started.error()),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("launcher starting"), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find("is corrupt (not a regular file); moved to " + settings.string() +
                       ".corrupt"),
              std::string::npos)
        << log;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(settings.string() +
                                                                        ".corrupt")));
    EXPECT_EQ((*started)->invoke("get_settings")->at("language"), "auto");
  }
}

TEST_F(LauncherApp, StartUpWritesTheStartingLineAndRegistersTheState) {
  const std::string log = wait_for_log("launcher starting");
  ASSERT_NE(log.find("launcher starting"), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO krvn_launcher_lib: launcher starting version=\"0.1.25\" mock=true "
                     "mock_cdn=false api=http://127.0.0.1:9/launcher/api/v1 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" profile=None"), std::string::npos) << log;

  auto& registry = app_->handle().state();
  EXPECT_TRUE(registry.contains<AppState>());
  EXPECT_TRUE(registry.contains<PendingUpdate>());
  EXPECT_TRUE(registry.contains<RefreshSignal>());
  auto hub = registry.try_get<voice::VoiceHub>();
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->bridge->secret.size(), 32u);
  EXPECT_EQ(hub->bridge->secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  hub->threads.update([](auto& list) {
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "voice-capture");
    EXPECT_EQ(list[1].name, "voice-mixer");
    EXPECT_EQ(list[2].name, "voice-devices");
  });
  // Nothing is installed in a fresh home.
  EXPECT_EQ(updater::current_update_state(*registry.try_get<AppState>()->updater->shared).kind,
            updater::UpdateState::Kind::NotInstalled);
  // The window starts hidden; the page shows it.
  EXPECT_TRUE(app_->window("main").exists);
}

TEST_F(LauncherApp, AnswersTheInformationAndSettingsCommands) {
  auto info = app_->invoke("get_app_info");
  ASSERT_TRUE(info.has_value()) << info.error().dump();
  EXPECT_EQ((*info)["version"], "0.1.25");
  EXPECT_EQ((*info)["mock"], true);
  EXPECT_EQ((*info)["mock_cdn"], false);
  EXPECT_EQ((*info)["api_base"], "http://127.0.0.1:9/launcher/api/v1");
  EXPECT_EQ((*info)["game_port"], 20014);
  EXPECT_EQ((*info)["default_install_dir"], default_install_dir().string());

  auto settings = app_->invoke("get_settings");
  ASSERT_TRUE(settings.has_value()) << settings.error().dump();
  EXPECT_EQ(*settings, Json(common::to_json(Settings::defaults())));

  EXPECT_EQ(app_->invoke("app_set_language", {{"lang", "uk"}}), Json(nullptr));
}

// The page reads results with their members in declared order; only the error object is in
// name order.
TEST_F(LauncherApp, RepliesReachThePageInDeclaredMemberOrder) {
  const auto keys = [](const std::string& text) {
    const auto parsed = common::OrderedJson::parse(text);
    std::vector<std::string> out;
    for (const auto& item : parsed.items()) out.push_back(item.key());
    return out;
  };
  auto info = app_->invoke_text("get_app_info");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(keys(*info),
            (std::vector<std::string>{"version", "mock", "mock_cdn", "api_base", "game_host",
                                      "game_port", "default_install_dir"}));
  EXPECT_EQ(app_->invoke_text("get_settings"), common::to_json(Settings::defaults()).dump());

  auto failure = app_->invoke_text("mods_list");
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(keys(failure.error()), (std::vector<std::string>{"kind", "message"}));
}

TEST_F(LauncherApp, RefusesUnknownNamesAndBadArgumentsAndAnswersFailures) {
  EXPECT_EQ(app_->invoke("Login"), std::unexpected(Json("Command Login not found")));
  EXPECT_EQ(app_->invoke("login_"), std::unexpected(Json("Command login_ not found")));
  EXPECT_EQ(app_->invoke("login", {{"login", "a"}}),
            std::unexpected(Json("invalid args `password` for command `login`: command login "
                                 "missing required key password")));
  EXPECT_EQ(app_->invoke("remove_friend", {{"dbid", "7"}}),
            std::unexpected(Json("invalid args `dbid` for command `remove_friend`: invalid "
                                 "type: string \"7\", expected u64")));

  // A failing asynchronous body answers with the page's error object: the mod catalog is
  // fetched even in mock mode, and its address here refuses connections.
  for (const char* name : {"mods_list", "mod_install"}) {
    auto answer = app_->invoke(name, {{"slug", "a"}});
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error()["kind"], "network") << name;
    EXPECT_TRUE(answer.error()["message"].get<std::string>().starts_with("network error: "))
        << name << " " << answer.error().dump();
  }
}

TEST_F(LauncherApp, SetSettingsSavesTheNormalisedRecord) {
  Json wanted = common::to_json(Settings::defaults());
  wanted["download_limit_kbps"] = 512;
  wanted["use_relay"] = true;
  auto saved = app_->invoke("set_settings", {{"settings", wanted}});
  ASSERT_TRUE(saved.has_value()) << saved.error().dump();
  EXPECT_EQ((*saved)["download_limit_kbps"], 512);
  EXPECT_EQ(app_->invoke("get_settings"), saved);
  auto state = app_->handle().state().try_get<AppState>();
  EXPECT_EQ(state->updater->limiter->rate(), 512u * 1024u);
  EXPECT_NE(wait_for_log("settings saved: Settings { install_dir: ").find("use_relay: true"),
            std::string::npos);
}

TEST_F(LauncherApp, QuitFromTheTrayShutsTheVoiceEngineDown) {
  auto hub = app_->handle().state().try_get<voice::VoiceHub>();
  ASSERT_NE(hub, nullptr);
  app_->tray_menu_click("main", "quit");
  EXPECT_EQ(app_->wait_exit(10s), 0);
  EXPECT_TRUE(hub->cancel.is_set());
  hub->threads.update([](auto& list) { EXPECT_TRUE(list.empty()); });  // joined
}

// The voice engine learns of sign-ins and sign-outs through one-byte control values; a renewed
// token keeps the same account and its voice session.
TEST_F(LauncherApp, SessionChangesReachTheVoiceControlChannel) {
  auto hub = app_->handle().state().try_get<voice::VoiceHub>();
  ASSERT_NE(hub, nullptr);
  auto sent = [&] {
    std::vector<int> counts;
    for (int v = 0; v < 4; ++v) counts.push_back(static_cast<int>(hub->sent_controls(static_cast<voice::VoiceControl>(v))));
    return counts;
  };
  EXPECT_EQ(sent(), (std::vector<int>{0, 0, 0, 0}));  // nothing sent at start

  using session::SessionChange;
  using voice::VoiceControl;
  struct Case {
    SessionChange change;
    std::optional<int> sent;
  };
  const Case cases[] = {
      {SessionChange::SignedIn, 1},  {SessionChange::Renewed, std::nullopt},
      {SessionChange::SignedOut, 2}, {SessionChange::Renewed, std::nullopt},
      {SessionChange::SignedIn, 1},
  };
  const session::ChangeHook hook = voice_control_hook(app_->handle());
  for (const Case& c : cases) {
    const auto before = sent();
    hook(c.change);
    auto expected = before;
    if (c.sent) ++expected[static_cast<std::size_t>(*c.sent)];
    EXPECT_EQ(sent(), expected) << "change " << static_cast<int>(c.change);
  }

  // The hook does not keep the application alive; once it is gone (its exit sent the shutdown)
  // nothing more is sent.
  app_.reset();
  EXPECT_EQ(sent(), (std::vector<int>{0, 2, 1, 1}));
  hook(SessionChange::SignedOut);
  EXPECT_EQ(sent(), (std::vector<int>{0, 2, 1, 1}));
}

TEST_F(LauncherApp, ASecondStartOfTheSameProfileHandsOverToTheFirst) {
  EXPECT_EQ(instance_key(), instance_key(std::nullopt));  // no profile in this process
  ASSERT_FALSE(app_->window("main").visible);

  auto second = shell::HeadlessApp::start(make_builder(), app_context(embedded_assets()));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE((*second)->running());
  EXPECT_EQ((*second)->wait_exit(10s), 0);

  // The first instance brings its window forward. (Its early refresh wake-up goes to the
  // running watch loop, which takes it, so it is checked in the tray tests instead.)
  for (int i = 0; i < 500 && !app_->window("main").visible; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(app_->run_on_main([] {}));  // the handler shows first and focuses after
  EXPECT_TRUE(app_->window("main").visible);
  EXPECT_TRUE(app_->window("main").focused);
}

}  // namespace
}  // namespace krvn
