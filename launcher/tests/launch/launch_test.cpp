#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/client.hpp"
#include "app/app_exit.hpp"
#include "app/dispatcher.hpp"
#include "app/tray.hpp"
#include "commands/pending_update.hpp"
#include "common/fs.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/voice_bridge_hook.hpp"
#include "game/exit_watch.hpp"
#include "game/launch.hpp"
#include "launcher/tests/api/http_test_util.hpp"
#include "logging/log_capture.hpp"
#include "platform/credentials_fake.hpp"
#include "platform/process.hpp"
#include "session/state.hpp"
#include "session/store.hpp"
#include "shell/headless.hpp"
#include "shell/store.hpp"
#include "updater/handle.hpp"

namespace krvn::game {
namespace {

namespace fs = std::filesystem;
using Kind = updater::UpdateState::Kind;
using krvn::testing::eventually;
using namespace std::chrono_literals;

struct Options {
  Kind state = Kind::Ready;
  bool tokens = true;
  api::TokenPair pair{"acc", "ref"};
  // A session store over the in-memory pair, with this saved profile.
  std::optional<std::string> profile;
  bool vulkan = false;
  std::optional<std::string> cached_login;
  // How long every run "lasts" by the exit watch's clock; none: the real clock.
  std::optional<std::int64_t> run_seconds;
  // The game-log check after a run; none: its usual delay.
  std::optional<std::chrono::milliseconds> log_check_after_exit;
  // What the search for a game already running from the folder finds; none: the real search.
  std::optional<std::vector<std::uint32_t>> found_games;
  // Called by that search each time it runs.
  std::function<void()> on_search;
  // Called on the main thread once the exit has begun, before the shared state is dropped.
  std::function<void()> during_exit;
};

Options in_state(Kind state) {
  Options options;
  options.state = state;
  return options;
}

class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    krvn::testing::bypass_proxies(home_);
    fs::create_directories(game_);
    fs::copy_file(KRVN_FAKEGAME_BIN, game_ / "Korvane.exe");
    Settings settings = Settings::defaults();
    settings.install_dir = game_.string();
    settings.use_relay = true;
    settings.discord_presence = false;
    EXPECT_TRUE(save_settings(settings));
    server_.answer("POST", "/api/me/game-token", 200,
                   R"({"login":"pl","token":"t0k","expires_at":1700000000,)"
                   R"("login_address":" main:1 ","relay_login_address":" relay:2 "})");
  }

  void start(const Options& options = {}) {
    const std::string base = server_.base_url() + "/api";
    shell::Builder builder;
    builder.setup([this, options, base](shell::AppHandle& app) -> std::expected<void, std::string> {
      Config config;
      config.game_args = {"-a", "-b"};
      config.discord_app_id = "";
      api::ApiClient client;
      client.api_base = base;
      updater::UpdaterShared shared;
      shared.state.kind = options.state;
      shared.install_dir = game_;
      if (options.vulkan) shared.index.overlays = {"dxvk"};
      auto up = std::make_shared<updater::Updater>(
          updater::make_updater(std::make_shared<AppEmitter>(app), client, std::move(shared), 0));
      if (options.found_games) {
        auto hooks = std::make_shared<updater::JobHooks>();
        hooks->find_running_game = [found = *options.found_games,
                                    on_search = options.on_search](const fs::path&) {
          if (on_search) on_search();
          return found;
        };
        up->hooks = std::move(hooks);
      }
      auto state = std::make_shared<AppState>(std::move(config), client, up);
      if (options.tokens) state->tokens.set(options.pair);
      state->login_address.set(options.cached_login);
      if (options.profile) {
        auto store =
            session::make_session_store(state, std::make_shared<platform::FakeCredentials>());
        store->save_user_json(*options.profile);
        app.state().manage(std::move(store));
      }
      app.state().manage(std::move(state));
      app.state().manage(std::make_shared<PendingUpdate>());
      app.state().manage(std::make_shared<FollowedGames>());
      if (options.run_seconds || options.log_check_after_exit) {
        GameTimings timings;
        if (options.run_seconds) {
          // The watch reads the clock once at the start of a run and once at its end.
          auto calls = std::make_shared<std::atomic<int>>(0);
          const std::chrono::seconds length(*options.run_seconds);
          timings.clock = [calls, length] {
            const bool end = calls->fetch_add(1) % 2 == 1;
            return std::chrono::steady_clock::time_point{} + (end ? length : 0s);
          };
        }
        if (options.log_check_after_exit) timings.log_check_after_exit = *options.log_check_after_exit;
        app.state().manage(std::make_shared<GameTimings>(std::move(timings)));
      }
      app.state().manage(std::make_shared<VoiceBridgeRewrite>(VoiceBridgeRewrite{
          [this](const fs::path& dir) { bridge_rewrites_.push_back(dir); }}));
      return {};
    });
    builder.invoke_handler(&invoke_dispatcher);
    builder.on_run_event([during = options.during_exit](const shell::AppHandle& app,
                                                        shell::RunEvent& event) {
      on_run_event(app, event);
      if (during && event.kind == shell::RunEvent::Kind::kExit) during();
    });
    shell::AppContext context;
    context.identifier = "krvn.launch.test";
    context.product_name = "Korvane";
    context.package.version = "0.1.25";
    shell::WindowConfig main;
    main.visible = true;
    context.windows.push_back(main);
    auto started = shell::HeadlessApp::start(std::move(builder), std::move(context));
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = std::move(*started);
  }

  void script(const std::string& text) { std::ofstream(game_ / "fakegame.script") << text; }
  // The exit code in each uploaded report, by session, once `count` reports came (or 20 s).
  std::map<std::string, common::Json> reported_exit_codes(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (server_.requests_to("/api/telemetry/client-errors").size() < count &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    std::map<std::string, common::Json> exit_codes;
    for (const auto& r : server_.requests_to("/api/telemetry/client-errors")) {
      const auto report = common::Json::parse(r.files.find("report")->second.content);
      exit_codes[report["session"]["started_raw"].get<std::string>()] =
          report["session"]["exit_code"];
    }
    return exit_codes;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string state() {
    auto s = app_->handle().state().try_get<AppState>();
    return updater::current_update_state(*s->updater->shared).debug();
  }
  std::vector<std::string> event_names(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) {
      if (e.name.starts_with(prefix)) out.push_back(e.name + " " + e.payload.dump());
    }
    return out;
  }

  krvn::testing::TempHome home_;
  fs::path game_ = home_.path() / "Games" / "Korvane";
  krvn::testing::TestServer server_;
  std::vector<fs::path> bridge_rewrites_;  // written by the launch's task, read after it
  std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(LaunchTest, StartsSignedInHidesTheWindowAndFollowsTheGame) {
  logging::CaptureForTest capture;
  // The run's length by the watch's clock, whatever a loaded machine makes of the 1.5 s sleep.
  Options options;
  options.run_seconds = 1;
  start(options);
  script("sleep 1500\nexit 0\n");
  auto reply = app_->invoke("launch_game");
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(*reply, nullptr);
  EXPECT_EQ(state(), "Running");
  const auto autologin = game_ / "krvn_autologin.json";
  // The cached relay is missing, so the token's relay address wins, trimmed.
  EXPECT_EQ(read(autologin),
            R"({"expires_at":1700000000,"host":"relay:2","login":"pl","token":"t0k"})");
  struct stat info {};
  ASSERT_EQ(::stat(autologin.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(server_.requests_to("/api/me/game-token").at(0).header("Authorization"), "Bearer acc");
  EXPECT_FALSE(app_->window("main").visible);
  EXPECT_TRUE(capture.contains("autologin via relay relay:2"));
  EXPECT_TRUE(capture.contains("with args [\"-a\", \"-b\"]"));

  ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
  ASSERT_TRUE(eventually([&] { return app_->window("main").visible; }));
  EXPECT_FALSE(fs::exists(autologin));  // the token is spent once the game has ended
  const auto record = common::Json::parse(read(game_ / "fakegame.json"));
  EXPECT_EQ(record["argv"], common::Json({"-a", "-b"}));
  EXPECT_EQ(record["cwd"], game_.string());
  EXPECT_FALSE(record["env"].contains("DXVK_LOG_LEVEL"));
  EXPECT_TRUE(capture.contains("game exited: Ok(Some(0)) after 1s"));
  // A run under a minute counts no play time.
  EXPECT_TRUE(event_names("game://").empty());
  const auto states = event_names("update://state");
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], R"(update://state {"state":"Running"})");
  EXPECT_EQ(states.back(), R"(update://state {"state":"Ready"})");
}

TEST_F(LaunchTest, RunsOfAMinuteOrMoreAddPlayTime) {
  struct Case {
    std::int64_t seconds;
    bool vulkan;
    std::optional<common::Json> stored;
    std::optional<std::uint64_t> total;  // none: nothing booked, no event
    bool dxvk_failed;
  } cases[] = {
      {59, false, std::nullopt, std::nullopt, false},
      {60, false, std::nullopt, 60, false},
      {61, false, 100, 161, false},
      {600, false, "12", 600, false},  // an unusable stored value counts as 0
      {600, false, -5, 600, false},
      {30, true, std::nullopt, std::nullopt, true},
      {600, true, 1, 601, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Options options;
    options.run_seconds = c.seconds;
    options.vulkan = c.vulkan;
    start(options);
    auto store = open_settings_store();
    ASSERT_TRUE(store);
    if (c.stored) {
      (*store)->set("play_seconds.*", *c.stored);
    } else {
      (*store)->remove("play_seconds.*");
    }
    script("exit 0\n");
    bridge_rewrites_.clear();
    ASSERT_TRUE(app_->invoke("launch_game"));
    EXPECT_EQ(bridge_rewrites_, std::vector<fs::path>{game_});
    ASSERT_TRUE(eventually([&] { return state() == "Ready" && app_->window("main").visible; }));
    // The window comes back last, after the play time is booked.
    const auto sessions = event_names("game://session");
    if (c.total) {
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions[0], fmt::format(R"(game://session {{"seconds":{},"total_seconds":{}}})",
                                         c.seconds, *c.total));
      EXPECT_EQ((*store)->get("play_seconds.*"), common::Json(*c.total));
      EXPECT_EQ(app_->invoke("get_play_time"), common::Json({{"local_seconds", *c.total}}));
    } else {
      EXPECT_TRUE(sessions.empty());
      EXPECT_EQ((*store)->get("play_seconds.*"), c.stored);
    }
    EXPECT_EQ(event_names("game://dxvk-failed").size(), c.dxvk_failed ? 1u : 0u);
    app_.reset();
  }
}

TEST_F(LaunchTest, VulkanRunThatFailsIsReported) {
  Options options;
  options.vulkan = true;
  options.cached_login = " cached:3 ";
  start(options);
  script("exit 1\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  ASSERT_TRUE(eventually([&] { return !event_names("game://dxvk-failed").empty(); }));
  // The fake game ends at once; under load its start alone can take a second or more.
  const std::string line = event_names("game://dxvk-failed")[0];
  const std::string_view name = "game://dxvk-failed ";
  ASSERT_TRUE(line.starts_with(name)) << line;
  const auto payload = common::Json::parse(line.substr(name.size()));
  EXPECT_EQ(payload["code"], 1);
  ASSERT_TRUE(payload["duration_s"].is_number_unsigned()) << line;
  EXPECT_LT(payload["duration_s"].get<std::uint64_t>(), 30u) << line;
  EXPECT_EQ(payload.size(), 2u) << line;
  const auto record = common::Json::parse(read(game_ / "fakegame.json"));
  EXPECT_EQ(record["env"]["DXVK_LOG_LEVEL"], "none");
  EXPECT_EQ(record["env"]["DXVK_LOG_PATH"], "none");
}

TEST_F(LaunchTest, Refusals) {
  std::ofstream(game_ / "krvn_autologin.json") << "old";
  for (Kind busy : {Kind::Downloading, Kind::Running, Kind::Verifying}) {
    start(in_state(busy));
    auto reply = app_->invoke("launch_game");
    ASSERT_FALSE(reply);
    const std::string name = std::string(updater::UpdateState::of(busy).name());
    EXPECT_EQ(reply.error()["message"], "invalid state: client is not ready: " + name);
    EXPECT_EQ(state(), name);  // stays busy
    app_.reset();
  }
  EXPECT_EQ(read(game_ / "krvn_autologin.json"), "old");
  EXPECT_TRUE(server_.requests().empty());

  // Neither executable: a busy state is refused as busy and stays as it was ...
  fs::remove(game_ / "Korvane.exe");
  start(in_state(Kind::Downloading));
  auto busy = app_->invoke("launch_game");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error()["message"], "invalid state: client is not ready: Downloading");
  EXPECT_EQ(state(), "Downloading");
  app_.reset();
  // ... and a ready client becomes Error.
  start();
  auto reply = app_->invoke("launch_game");
  ASSERT_FALSE(reply);
  const std::string message = "WorldOfTanks.exe not found in " + game_.string();
  EXPECT_EQ(reply.error()["message"], "io error: " + message);
  EXPECT_EQ(state(), "Error { message: " + common::debug_quoted(message) + " }");
}

TEST_F(LaunchTest, FailedStartRemovesTheAutologinFile) {
  fs::permissions(game_ / "Korvane.exe", fs::perms(0644));
  start();
  auto reply = app_->invoke("launch_game");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error()["message"].get<std::string>().find("cannot start"), std::string::npos);
  EXPECT_FALSE(fs::exists(game_ / "krvn_autologin.json"));
  EXPECT_EQ(state().rfind("Error", 0), 0u);
}

TEST_F(LaunchTest, NoSessionStartsWithoutAutologin) {
  std::ofstream(game_ / "krvn_autologin.json") << "old";
  fs::copy_file(game_ / "Korvane.exe", game_ / "WorldOfTanks.exe");
  fs::remove(game_ / "Korvane.exe");
  Options signed_out;
  signed_out.tokens = false;
  start(signed_out);
  script("exit 0\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  EXPECT_FALSE(fs::exists(game_ / "krvn_autologin.json"));
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
}

// The check of the game's log after a run hands the settings store to the upload; the store
// must come out of it whole, for the play time of the next run and everything else kept there.
TEST_F(LaunchTest, TheGameLogCheckAfterARunLeavesTheStoreUsable) {
  logging::CaptureForTest capture;
  server_.answer("POST", "/api/telemetry/client-errors", 200, "{}");
  Options options;
  options.log_check_after_exit = 0ms;
  start(options);
  script("log BigWorld client starting on 03/15/24 12:34:56\n"
         "log ERROR: something broke\n"
         "exit 1\n");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(app_->invoke("launch_game"));
    ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
    // The second run finds the session reported already and sends nothing.
    ASSERT_TRUE(eventually([&] {
      auto store = open_settings_store();
      return store && (*store)->get("python_log_reported") == common::Json({"03/15/24 12:34:56"});
    }));
  }
  EXPECT_EQ(server_.requests_to("/api/telemetry/client-errors").size(), 1u);
  auto store = open_settings_store();
  ASSERT_TRUE(store);
  (*store)->set("play_seconds.*", 5);
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(app_->invoke("get_play_time"), common::Json({{"local_seconds", 5}}));
}

// Whether every runtime worker takes a handler at once within `limit`: each handler waits for
// all the others (or for the limit to end the meeting), so a worker held elsewhere leaves them
// waiting.
bool every_worker_takes_work(std::chrono::milliseconds limit) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned arrived = 0;
    bool over = false;
  };
  auto meeting = std::make_shared<Meeting>();
  const unsigned workers = runtime::worker_count();
  for (unsigned i = 0; i < workers; ++i) {
    asio::post(runtime::io(), [meeting, workers] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->cv.notify_all();
      meeting->cv.wait(lock, [&] { return meeting->arrived >= workers || meeting->over; });
    });
  }
  std::unique_lock lock(meeting->mutex);
  const bool met = meeting->cv.wait_for(lock, limit, [&] { return meeting->arrived >= workers; });
  meeting->over = true;
  meeting->cv.notify_all();
  return met;
}

// A flush of one file that the disk holds until released, then fails with EIO; every other
// flush is the system's.
class HeldFlush : public common::FlushSeam {
 public:
  explicit HeldFlush(fs::path file) : file_(std::move(file)) {}
  int fsync(int fd, const fs::path& file) override {
    if (file != file_) return common::FlushSeam::fsync(fd, file);
    std::unique_lock lock(mutex_);
    holding_ = true;
    cv_.wait(lock, [&] { return released_; });
    return EIO;
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  fs::path file_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

// The game-log check reads the game's log and saves what it reported, files that the game or
// the disk may hold up: a FIFO stands in for such a file, and while it holds the check every
// runtime worker must still take work.
TEST_F(LaunchTest, TheGameLogCheckWaitsForFilesOffTheRuntimeWorkers) {
  logging::CaptureForTest capture;
  server_.answer("POST", "/api/telemetry/client-errors", 200, "{}");
  start();
  auto store = open_settings_store();
  ASSERT_TRUE(store);
  (*store)->set("client_id", "test-client");  // nothing to save before the reports
  const fs::path log = game_ / "python.log";
  {
    SCOPED_TRACE("reading the game's log");
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    spawn_game_log_check(app_->handle(), 0ms, std::nullopt);
    int writer = -1;
    // A writer can open without waiting once the check has opened the log for reading.
    ASSERT_TRUE(eventually([&] {
      writer = ::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    }));
    EXPECT_TRUE(every_worker_takes_work(5s)) << "a runtime worker waits for the game's log";
    ::close(writer);  // the log ends empty
  }
  {
    SCOPED_TRACE("saving the reported sessions");
    fs::remove(log);
    std::ofstream(log) << "BigWorld client starting on 03/15/24 12:34:56\nERROR: something broke\n";
    fs::path temp = (*store)->path();
    temp += ".tmp";
    // The disk holds the store's flush until the workers have been seen free, then fails it.
    HeldFlush held(temp);
    struct InPlace {
      common::FlushSeam* previous;
      ~InPlace() { common::set_flush_seam(previous); }
    } in_place{common::set_flush_seam(&held)};
    spawn_game_log_check(app_->handle(), 0ms, std::nullopt);
    // The save follows the report's log line at once.
    ASSERT_TRUE(eventually(
        [&] { return capture.contains("game log: session 03/15/24 12:34:56 reported"); }));
    EXPECT_TRUE(eventually([&] { return held.holding(); }));
    EXPECT_TRUE(every_worker_takes_work(5s)) << "a runtime worker waits for the store's file";
    held.release();
    EXPECT_TRUE(
        eventually([&] { return capture.contains("game log: cannot save reported sessions"); }));
  }
}

TEST_F(LaunchTest, PlayTimeReadsTheStoredCounter) {
  start();
  struct Case {
    common::Json stored;
    std::uint64_t seconds;
  } cases[] = {{120, 120}, {-5, 0}, {"12", 0}, {1.5, 0}};
  for (const auto& c : cases) {
    auto store = open_settings_store();
    ASSERT_TRUE(store);
    (*store)->set("play_seconds.*", c.stored);
    auto reply = app_->invoke("get_play_time");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["local_seconds"], c.seconds) << c.stored.dump();
  }
}

// The one maker of the mock's game tokens: the launch's, for the account of the access token.
TEST(MockGameToken, BelongsToTheAccount) {
  krvn::testing::TempHome home;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  home.set_env("MOCK_RELAY", std::nullopt);
  auto token = mock_game_token("mock-access-1");
  ASSERT_TRUE(token.has_value()) << token.error().display();
  EXPECT_FALSE(token->login.empty());
  EXPECT_FALSE(token->token.empty());
  EXPECT_GE(token->expires_at, now + 180);
  EXPECT_LE(token->expires_at, now + 190);
  EXPECT_TRUE(token->login_address.ends_with(":20014")) << token->login_address;
  ASSERT_TRUE(token->relay_login_address.has_value());
  EXPECT_TRUE(token->relay_login_address->ends_with(":20014")) << *token->relay_login_address;

  home.set_env("MOCK_RELAY", " off ");
  auto direct = mock_game_token("mock-access-1");
  ASSERT_TRUE(direct.has_value());
  EXPECT_FALSE(direct->relay_login_address.has_value());

  for (const char* bad : {"mock-access-", "mock-access-x", "Mock-access-1", "acc-1"}) {
    EXPECT_EQ(mock_game_token(bad).error(), AppError::unauthorized()) << bad;
  }
}

TEST(AutologinHost, Table) {
  api::GameToken token{"l", "t", 1, " main:1 ", " relay:2 "};
  struct Case {
    std::optional<std::string> cached;
    std::optional<std::string> cached_relay;
    bool use_relay;
    std::string host;
    HostSource source;
  } cases[] = {
      {std::nullopt, std::nullopt, false, " main:1 ", HostSource::Main},
      {std::string("  "), std::nullopt, false, " main:1 ", HostSource::Main},
      {std::string(" c:1 "), std::nullopt, false, "c:1", HostSource::Main},
      {std::nullopt, std::string(" "), true, "relay:2", HostSource::Relay},
      {std::nullopt, std::string("cr:9"), true, "cr:9", HostSource::Relay},
  };
  for (const auto& c : cases) {
    std::optional<api::RelayInfo> relay;
    if (c.cached_relay) relay = api::RelayInfo{"r", *c.cached_relay, std::nullopt};
    auto chosen = choose_autologin_host(c.cached, relay, token, c.use_relay);
    EXPECT_EQ(chosen.host, c.host);
    EXPECT_EQ(chosen.source, c.source);
  }
  token.relay_login_address.reset();
  auto missing = choose_autologin_host(std::nullopt, std::nullopt, token, true);
  EXPECT_EQ(missing.source, HostSource::RelayMissing);
  EXPECT_EQ(missing.host, " main:1 ");
  EXPECT_EQ(presence_language("auto"), "ru");
  EXPECT_EQ(presence_language("pl"), "pl");
  EXPECT_EQ(play_seconds_key(std::nullopt), "play_seconds.*");
  EXPECT_EQ(play_seconds_key(std::string(" Ab ")), "play_seconds. Ab ");
  EXPECT_EQ(launch_log_line(5, {}, true), "game started (pid Some(5)) with args [], Vulkan (DXVK)");
}

}  // namespace
}  // namespace krvn::game

namespace krvn::game {
namespace {

TEST_F(LaunchTest, InstallFolderCommands) {
  start();
  // A file where the folder should be is refused.
  fs::remove_all(game_);
  std::ofstream(game_) << "file";
  auto refused = app_->invoke("open_install_dir");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["message"], "io error: not a folder");
  fs::remove(game_);
  ASSERT_TRUE(app_->invoke("open_install_dir"));
  EXPECT_TRUE(fs::is_directory(game_));
  ASSERT_EQ(app_->opened().size(), 1u);
  EXPECT_EQ(app_->opened()[0], "file://" + game_.string() + "/");

  EXPECT_EQ(app_->invoke("pick_install_dir"), common::Json(nullptr));  // cancelled
  fs::create_directories(home_.path() / "Busy" / "x");
  app_->set_folder_answer(home_.path() / "Busy");
  EXPECT_EQ(app_->invoke("pick_install_dir"), common::Json((home_.path() / "Busy" / "Korvane").string()));
  auto info = app_->invoke("inspect_install_dir", {{"path", " " + game_.string() + " "}});
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["path"], game_.string());
}

}  // namespace
}  // namespace krvn::game

namespace krvn::game {
namespace {

std::string gunzip_text(const std::string& gz) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + 15) != Z_OK) return {};
  std::string out;
  std::string chunk(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  return out;
}

// Reaps a game this test process is the parent of, once it has ended (or was reaped already).
bool game_ended(pid_t pid) {
  int status = 0;
  const pid_t got = ::waitpid(pid, &status, WNOHANG);
  return got == pid || (got < 0 && errno == ECHILD);
}

// Quitting the launcher while the game runs: its watch lets go at once, the game runs on, the
// one-time token goes, and nothing this process knew is written when the game ends later.
TEST_F(LaunchTest, QuittingWhileTheGameRunsLetsGoAtOnceAndWritesNothingLater) {
  logging::CaptureForTest capture;
  Options options;
  options.run_seconds = 61;  // long enough to be booked
  start(options);
  script("sleep 60000\nlog ended\nexit 0\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  ASSERT_TRUE(eventually([&] { return fs::exists(game_ / "fakegame.json"); }));
  const auto pid =
      static_cast<pid_t>(common::Json::parse(read(game_ / "fakegame.json"))["pid"].get<long>());
  ASSERT_TRUE(fs::exists(game_ / "krvn_autologin.json"));
  auto up = app_->handle().state().try_get<AppState>()->updater;

  app_.reset();  // the exit road
  // A minute-long game still runs: the exit neither waited for its end nor ended it.
  EXPECT_EQ(::kill(pid, 0), 0) << "the game was ended";
  EXPECT_FALSE(fs::exists(game_ / "krvn_autologin.json")) << "the token outlived the launcher";

  ::kill(pid, SIGKILL);  // the game's end, after the launcher's
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!game_ended(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(game_ended(pid));
  std::this_thread::sleep_for(500ms);  // time for a watch that had not let go
  auto store = open_settings_store();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("play_seconds.*"), std::nullopt) << "play time written after the exit";
  EXPECT_EQ(updater::current_update_state(*up->shared).debug(), "Running");
  EXPECT_FALSE(capture.contains("game exited"));
}

// A game left running by a launcher that has ended: a second one is not started from the same
// folder, the client counts as Running until that game ends, and its run is not booked (when it
// began and for whom is unknown).
TEST_F(LaunchTest, AGameAlreadyRunningFromTheFolderIsFollowedNotStartedAgain) {
  logging::CaptureForTest capture;
  script("sleep 1500\nexit 0\n");
  auto other = platform::ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(game_ / "fakegame.json"); }));
  fs::remove(game_ / "fakegame.json");
  Options options;
  options.run_seconds = 61;
  start(options);

  auto reply = app_->invoke("launch_game");
  ASSERT_FALSE(reply) << "a second game was started";
  EXPECT_EQ(reply.error()["message"], "invalid state: client is not ready: Running");
  EXPECT_EQ(state(), "Running");
  EXPECT_TRUE(server_.requests_to("/api/me/game-token").empty());
  auto again = app_->invoke("launch_game");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()["message"], "invalid state: client is not ready: Running");

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (state() != "Ready" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state(), "Ready");
  EXPECT_EQ(other->wait(), 0);
  EXPECT_FALSE(fs::exists(game_ / "fakegame.json"));
  EXPECT_TRUE(event_names("game://").empty());
  // Its exit code is not ours to read, which is no failure.
  EXPECT_TRUE(capture.contains("game exited after "));
  EXPECT_FALSE(capture.contains("Err("));
  auto store = open_settings_store();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("play_seconds.*"), std::nullopt);
}

// The pid of a program that has ended and been reaped: found by a search, gone by the time it
// is followed.
std::uint32_t ended_pid() {
  auto gone = platform::ChildProcess::start({"/bin/true", {}, {}, {}});
  EXPECT_TRUE(gone) << gone.error();
  if (!gone) return 0;
  const std::uint32_t pid = gone->pid();
  EXPECT_EQ(gone->wait(), 0);
  return pid;
}

// A game that ended between the search and its following: nothing to wait for, so the client
// does not stay Running (which would refuse every launch, update and verification).
TEST_F(LaunchTest, AFoundGameThatEndedBeforeItIsFollowedLeavesTheClientReady) {
  Options options;
  options.found_games = std::vector<std::uint32_t>{ended_pid()};
  start(options);
  auto app = app_->handle();
  const auto& up = *app.state().try_get<AppState>()->updater;

  logging::CaptureForTest capture;
  follow_running_game(app, up);
  ASSERT_TRUE(eventually([&] { return capture.contains("cannot follow the running game"); }));
  EXPECT_EQ(state(), "Ready") << "at start-up";

  script("exit 0\n");
  ASSERT_TRUE(app_->invoke("launch_game")) << "refused for a game that has ended";
  ASSERT_TRUE(eventually([&] { return fs::exists(game_ / "fakegame.json"); }));
  ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
}

// The start-up search reads all of /proc: the caller (the window's main thread) goes on at
// once, and the game it finds is still followed as Running until it ends.
TEST_F(LaunchTest, TheStartUpSearchForARunningGameLeavesTheCallersThread) {
  script("sleep 1500\nexit 0\n");
  auto other = platform::ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
  ASSERT_TRUE(other) << other.error();
  auto searched_on = std::make_shared<common::Poisonable<std::vector<std::thread::id>>>();
  Options options;
  options.found_games = std::vector<std::uint32_t>{other->pid()};
  options.on_search = [searched_on] {
    searched_on->update([](auto& ids) { ids.push_back(std::this_thread::get_id()); });
  };
  start(options);
  auto app = app_->handle();
  const auto& up = *app.state().try_get<AppState>()->updater;

  follow_running_game(app, up);
  ASSERT_TRUE(eventually([&] { return state() == "Running"; }));
  const auto ids = searched_on->get();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], std::this_thread::get_id()) << "the search ran on the caller's thread";
  EXPECT_EQ(other->wait(), 0);
  EXPECT_TRUE(eventually([&] { return state() == "Ready"; }));
}

// What the game wrote into its log, and what the upload carries of it: every secret the
// launcher holds, in whatever form the game or a library wrote it, password and token values,
// authorization headers, cookies, URL credentials, addresses and home folders are hidden.
TEST_F(LaunchTest, ErrorReportsHideEverySecretTheLauncherHolds) {
  server_.answer("POST", "/api/telemetry/client-errors", 200, "{}");
  server_.answer("POST", "/api/me/game-token", 200,
                 R"({"login":"pl","token":"gtok/live+0001=x","expires_at":1700000000,)"
                 R"("login_address":"main:1"})");
  Options options;
  options.pair = {"acc-secret-1234", "ref-secret-5678"};
  options.profile = R"({"login":"tanker","nickname":"Tanker"})";
  options.log_check_after_exit = 0ms;
  start(options);
  struct Row {
    std::string line;
    std::string upload;
  } rows[] = {
      {"login password=hunter2 ok", "login password=<secret> ok"},
      {R"(cfg {"password": "hunter2"})", R"(cfg {"password": "<secret>"})"},
      {"repr {'password': 'hunter3'}", "repr {'password': '<secret>'}"},
      {R"(nested "{\"password\":\"hunter4\"}")", R"(nested "{\"password\":\"<secret>\"}")"},
      {R"(spaced "password": "correct horse battery staple")", R"(spaced "password": "<secret>")"},
      {R"(escaped "password": "quo\"ted&tail, more")", R"(escaped "password": "<secret>")"},
      {"Authorization: Bearer abcDEF123.456", "Authorization: Bearer <token>"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <token>"},
      {"Authorization: Token tok-999", "Authorization: Token <token>"},
      {"X-Api-Key: key-777", "X-Api-Key: <secret>"},
      {"GET /x?access_token=zz9Top&y=1", "GET /x?access_token=<secret>&y=1"},
      {"GET /y?api_key=ak-555&y=1", "GET /y?api_key=<secret>&y=1"},
      {"Cookie: sessionid=sess-111; csrftoken=csrf-222", "Cookie: <secret>"},
      {"Set-Cookie: sid=sid-333; Path=/", "Set-Cookie: <secret>"},
      {"argv --password pw-444 --fast", "argv --password <secret> --fast"},
      {"form pass=pw-555&x=1", "form pass=<secret>&x=1"},
      {"body password%3Dpw-666%26x%3D1", "body password%3D<secret>%26x%3D1"},
      {"proxy http://admin:pw-777@127.0.0.1:8080/", "proxy http://<user>:<secret>@127.0.0.1:8080/"},
      {"autologin with gtok/live+0001=x accepted", "autologin with <token> accepted"},
      {"encoded gtok%2Flive%2B0001%3Dx sent", "encoded <token> sent"},
      {R"(json {"t":"gtok\/live+0001=x"})", R"(json {"t":"<token>"})"},
      {"wrapped gtok/live", "wrapped <token>"},
      {"    +0001=x end", " end"},
      {"session acc-secret-1234 in use", "session <token> in use"},
      {"renewing with ref-secret-5678", "renewing with <token>"},
      {R"(Z:\home\jane\.wine\drive_c)", R"(Z:\home\<user>\.wine\drive_c)"},
      {"/home/jane/.local/share/x", "/home/<user>/.local/share/x"},
      {"/var/home/jane/.local/y", "/var/home/<user>/.local/y"},
      {"/mnt/c/Users/jane/z", "/mnt/c/Users/<user>/z"},
      {"file:///C:/Users/jane%20doe/w", "file:///C:/Users/<user>/w"},
      {R"(C:\Users\jane\Documents)", R"(C:\Users\<user>\Documents)"},
      {"mail jörg.müller@exämple.de", "mail <email>"},
      {"mail jane%40example.org", "mail <email>"},
      {R"(json {"mail":"jane\u0040example.org"})", R"(json {"mail":"<email>"})"},
      {"cfg password= access_token at-888 x", "cfg password= <secret> <secret> x"},
      {"player tanker joined", "player <login> joined"},
  };
  std::string text =
      "log BigWorld client 0.9.22 (jane@mail.org, C:\\Users\\jane) starting on 03/15/24 12:34:56\n"
      "log ERROR: boom\n";
  for (const auto& row : rows) text += "log " + row.line + "\n";
  script(text + "exit 0\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  ASSERT_TRUE(
      eventually([&] { return !server_.requests_to("/api/telemetry/client-errors").empty(); }));
  const auto sent = server_.requests_to("/api/telemetry/client-errors").at(0);
  const std::string log = gunzip_text(sent.files.find("log")->second.content);
  ASSERT_NE(log.find("ERROR: boom"), std::string::npos) << log;
  for (const auto& row : rows)
    EXPECT_NE(log.find(row.upload), std::string::npos) << row.line << "\n" << log;
  const std::string report = sent.files.find("report")->second.content;
  for (const char* secret :
       {"hunter2", "hunter3", "hunter4", "horse", "tail", "abcDEF123", "dXNlcjpwYXNz", "tok-999",
        "key-777", "zz9Top", "ak-555", "sess-111", "csrf-222", "sid-333", "pw-444", "pw-555",
        "pw-666", "admin", "pw-777", "gtok", "live", "0001", "acc-secret-1234", "ref-secret-5678",
        "jane", "jörg", "mail.org", "example.org", "at-888", "tanker"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " in " << report;
  }
}

// A launcher that ended while the game ran leaves the report of that run to the next one,
// which never held the game token: the mark the launch kept hides it in every form.
TEST_F(LaunchTest, ALaterLaunchersReportHidesTheGameTokenOfTheRun) {
  server_.answer("POST", "/api/telemetry/client-errors", 200, "{}");
  server_.answer("POST", "/api/me/game-token", 200,
                 R"({"login":"pl","token":"gtok/run+0002=y","expires_at":1700000000,)"
                 R"("login_address":"main:1"})");
  Options options;
  options.log_check_after_exit = 3600s;  // this launcher does not get to report
  start(options);
  script("log BigWorld client starting on 03/15/24 12:34:56\nlog ERROR: boom\n"
         "log in the clear gtok/run+0002=y\nlog encoded gtok%2Frun%2B0002%3Dy\n"
         "log json {\"t\":\"gtok\\/run+0002=y\"}\nexit 1\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
  {
    // The store keeps the mark, never the token.
    auto store = open_settings_store();
    ASSERT_TRUE(store);
    const std::string settings = read((*store)->path());
    EXPECT_NE(settings.find("game_token_marks"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("gtok"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("run+0002"), std::string::npos) << settings;
  }
  app_.reset();
  // The next launcher is a new process: it was never handed the token.
  session::forget_remembered_secrets();

  start(options);
  spawn_game_log_check(app_->handle(), 0ms, std::nullopt);
  ASSERT_TRUE(
      eventually([&] { return !server_.requests_to("/api/telemetry/client-errors").empty(); }));
  const auto sent = server_.requests_to("/api/telemetry/client-errors").at(0);
  const std::string log = gunzip_text(sent.files.find("log")->second.content);
  ASSERT_NE(log.find("ERROR: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("in the clear <token>"), std::string::npos) << log;
  EXPECT_NE(log.find("encoded <token>"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(json {"t":"<token>"})"), std::string::npos) << log;
  for (const char* piece : {"gtok", "run+0002", "0002"}) EXPECT_EQ(log.find(piece), std::string::npos) << piece;
}

// The game relaunched and ended again before the first run's check: each run's exit code and
// length go to the session that run wrote, and to no other.
TEST_F(LaunchTest, ARunsExitFactsGoOnlyToTheSessionItWrote) {
  server_.answer("POST", "/api/telemetry/client-errors", 200, "{}");
  Options options;
  options.log_check_after_exit = 4000ms;
  start(options);
  script("log BigWorld client starting on 03/15/24 10:00:00\nlog ERROR: first\nexit 3\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
  script("log BigWorld client starting on 03/15/24 11:00:00\nlog ERROR: second\nexit 0\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));

  const auto exit_codes = reported_exit_codes(2);
  ASSERT_EQ(exit_codes.size(), 2u);
  EXPECT_EQ(exit_codes.at("03/15/24 10:00:00"), 3);
  EXPECT_EQ(exit_codes.at("03/15/24 11:00:00"), 0)
      << "the second run's exit code lost, or the first run's given to its session";
}


// Runs launch_game as the dispatcher would, without waiting for it.
runtime::Task<void> launch_into(shell::AppHandle app, std::shared_ptr<AppState> state,
                                std::shared_ptr<std::promise<Result<void>>> out) {
  out->set_value(co_await launch_game(app, state));
}

std::shared_future<Result<void>> spawn_launch(const shell::AppHandle& app) {
  auto out = std::make_shared<std::promise<Result<void>>>();
  std::shared_future<Result<void>> done = out->get_future().share();
  auto state = app.state().try_get<AppState>();
  runtime::spawn("launch", [app, state, out]() { return launch_into(app, state, out); });
  return done;
}

// Any check may be the first to come to a run's session: the run's own after its delay, a later
// run's, the start-up one. Wherever it comes among the next launch's steps, and also when its
// upload fails and a later check sends the session again, each run's exit code goes with the
// session that run wrote. The runs' own checks wait an hour here: a check is run by hand at the
// row's point, and one more after the next game has ended.
TEST_F(LaunchTest, EveryRunsExitFactsReachItsSessionWhicheverCheckComesFirst) {
  enum class Point { kBeforeNextLaunch, kDuringNextLaunch, kWhileNextGameRuns, kAfterNextGame };
  struct Row {
    const char* name;
    Point check;
    bool first_upload_fails;
  } rows[] = {
      {"before the next launch", Point::kBeforeNextLaunch, false},
      // The client counts as Running before the next game has written a session: the newest
      // session is still the ended run's.
      {"during the next launch, before its game wrote a session", Point::kDuringNextLaunch, false},
      {"while the next game runs", Point::kWhileNextGameRuns, false},
      {"after the next game ended", Point::kAfterNextGame, false},
      {"during the next launch, its upload failing", Point::kDuringNextLaunch, true},
  };
  int day = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Sessions of their own: the last row's check may still be saving its reported list.
    ++day;
    const std::string first = fmt::format("03/{:02}/24 10:00:00", day);
    const std::string second = fmt::format("03/{:02}/24 11:00:00", day);
    std::error_code ignored;
    fs::remove(game_ / "python.log", ignored);
    server_.clear_requests();
    auto uploads = std::make_shared<std::atomic<int>>(0);
    server_.on("POST", "/api/telemetry/client-errors",
               [uploads, fails = row.first_upload_fails](const httplib::Request&,
                                                         httplib::Response& response) {
                 response.status = fails && uploads->fetch_add(1) == 0 ? 500 : 200;
                 response.set_content("{}", "application/json");
               });
    Options options;
    options.log_check_after_exit = 3600s;
    start(options);
    // A check, done once the upload it should make has come.
    const auto checked = [&](std::size_t uploads_by_then) {
      spawn_game_log_check(app_->handle(), 0ms, std::nullopt);
      return eventually([&] {
        return server_.requests_to("/api/telemetry/client-errors").size() >= uploads_by_then;
      });
    };

    script("log BigWorld client starting on " + first + "\nlog ERROR: first\nexit 3\n");
    ASSERT_TRUE(app_->invoke("launch_game"));
    ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
    if (row.check == Point::kBeforeNextLaunch) ASSERT_TRUE(checked(1));

    script("log BigWorld client starting on " + second + "\nlog ERROR: second\nsleep 60000\n");
    server_.hold("/api/me/game-token");
    const auto launched = spawn_launch(app_->handle());
    ASSERT_TRUE(server_.wait_held("/api/me/game-token", 1));
    EXPECT_EQ(state(), "Running");
    if (row.check == Point::kDuringNextLaunch) ASSERT_TRUE(checked(1));
    server_.release("/api/me/game-token");
    ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(launched.get().has_value());
    ASSERT_TRUE(eventually(
        [&] { return read(game_ / "python.log").find("ERROR: second") != std::string::npos; }));
    if (row.check == Point::kWhileNextGameRuns) ASSERT_TRUE(checked(1));
    ::kill(static_cast<pid_t>(common::Json::parse(read(game_ / "fakegame.json"))["pid"].get<long>()),
           SIGKILL);
    ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
    ASSERT_TRUE(checked(row.first_upload_fails ? 3 : 2));

    std::vector<std::pair<std::string, common::Json>> sent;
    for (const auto& r : server_.requests_to("/api/telemetry/client-errors")) {
      const auto session = common::Json::parse(r.files.find("report")->second.content)["session"];
      sent.emplace_back(session["started_raw"].get<std::string>(), session["exit_code"]);
      EXPECT_TRUE(session["duration_s"].is_number()) << session.dump();
    }
    std::vector<std::pair<std::string, common::Json>> expected = {{first, 3}, {second, -SIGKILL}};
    if (row.first_upload_fails) expected.insert(expected.begin(), {first, 3});
    EXPECT_EQ(sent, expected);
    app_.reset();
  }
}

// The player quits while the launch waits for its game token, and the answer comes during the
// exit: before the shared state is dropped, or after. Either way the launch writes no token
// file, rewrites no bridge file and starts no game, so nothing is left behind and no follower
// is left for the exit to wait on.
TEST_F(LaunchTest, ALaunchThatResumesDuringTheExitWritesAndStartsNothing) {
  for (const bool before_clear : {true, false}) {
    SCOPED_TRACE(before_clear ? "answered before the state is dropped" : "answered after it");
    std::error_code ignored;
    fs::remove(game_ / "fakegame.json", ignored);
    bridge_rewrites_.clear();
    script("sleep 60000\nexit 0\n");
    server_.hold("/api/me/game-token");
    std::shared_future<Result<void>> launched;
    Options options;
    if (before_clear) {
      options.during_exit = [&] {
        server_.release("/api/me/game-token");
        EXPECT_EQ(launched.wait_for(10s), std::future_status::ready);
      };
    }
    start(options);
    const shell::AppHandle app = app_->handle();  // as main keeps its App to the end
    launched = spawn_launch(app);
    ASSERT_TRUE(server_.wait_held("/api/me/game-token", 1));

    app_.reset();  // the exit road
    server_.release("/api/me/game-token");
    ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(launched.get().has_value()) << "the launch went on after the player quit";
    std::this_thread::sleep_for(300ms);  // what a started game would have recorded by now
    const bool started = fs::exists(game_ / "fakegame.json");
    EXPECT_FALSE(started) << "a game was started after the player quit";
    if (started) {
      ::kill(static_cast<pid_t>(common::Json::parse(read(game_ / "fakegame.json"))["pid"].get<long>()),
             SIGKILL);
    }
    EXPECT_FALSE(fs::exists(game_ / "krvn_autologin.json")) << "a token file outlived the exit";
    EXPECT_TRUE(bridge_rewrites_.empty()) << "the bridge file was rewritten during the exit";
  }
}

// The start-up search for a running game ends during the exit: the game is not followed by a
// watch that nobody lets go of, so the exit does not wait for the game and nothing is written
// when it ends.
TEST_F(LaunchTest, AStartUpSearchThatEndsDuringTheExitFollowsNothing) {
  logging::CaptureForTest capture;
  script("sleep 60000\nexit 0\n");
  auto other = platform::ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
  ASSERT_TRUE(other) << other.error();
  auto go_on = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = go_on->get_future().share();
  auto searching = std::make_shared<std::promise<void>>();
  auto searched = searching->get_future();
  Options options;
  options.found_games = std::vector<std::uint32_t>{other->pid()};
  options.on_search = [released, searching] {
    searching->set_value();
    released.wait();
  };
  start(options);
  const shell::AppHandle app = app_->handle();
  follow_running_game(app, *app.state().try_get<AppState>()->updater);
  ASSERT_EQ(searched.wait_for(10s), std::future_status::ready);

  app_.reset();
  go_on->set_value();
  std::this_thread::sleep_for(300ms);
  ::kill(static_cast<pid_t>(other->pid()), SIGKILL);
  EXPECT_EQ(other->wait(), -SIGKILL);
  std::this_thread::sleep_for(500ms);  // a watch that follows it would see its end now
  EXPECT_FALSE(capture.contains("game exited")) << "the found game was followed after the exit";
  EXPECT_FALSE(capture.contains("following it"));
}

// A pid from the search that has since gone to another program is not taken for the game: the
// client stays Ready and the launch goes ahead.
TEST_F(LaunchTest, APidThatNoLongerRunsTheGameIsNotFollowed) {
  logging::CaptureForTest capture;
  auto stranger = platform::ChildProcess::start({"/bin/sleep", {}, {"30"}, {}});
  ASSERT_TRUE(stranger) << stranger.error();
  Options options;
  options.found_games = std::vector<std::uint32_t>{stranger->pid()};
  start(options);
  auto app = app_->handle();
  follow_running_game(app, *app.state().try_get<AppState>()->updater);
  ASSERT_TRUE(eventually([&] { return capture.contains("no longer runs the game"); }));
  EXPECT_EQ(state(), "Ready");

  script("exit 0\n");
  auto reply = app_->invoke("launch_game");
  EXPECT_TRUE(reply) << reply.error().dump();
  ::kill(static_cast<pid_t>(stranger->pid()), SIGKILL);
  EXPECT_EQ(stranger->wait(), -SIGKILL);
}

// A log whose time stamps say nothing (FAT keeps them to 2 s, a share's clock may run behind):
// the run's session is the one written after the launch, and it gets the run's exit code.
TEST_F(LaunchTest, TheRunsSessionIsFoundWhateverTheLogsTimeStampSays) {
  server_.answer("POST", "/api/telemetry/client-errors", 200, "{}");
  std::ofstream(game_ / "python.log")
      << "BigWorld client starting on 03/15/24 10:00:00\nERROR: older\n";
  Options options;
  options.log_check_after_exit = 0ms;
  start(options);
  script("log BigWorld client starting on 03/15/24 11:00:00\nlog ERROR: crash\nsleep 1500\nexit 3\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  ASSERT_TRUE(eventually([&] { return read(game_ / "python.log").find("crash") != std::string::npos; }));
  // Stamped an hour before the launch, as a share whose clock runs behind would.
  fs::last_write_time(game_ / "python.log", fs::file_time_type::clock::now() - 1h);

  const auto exit_codes = reported_exit_codes(2);
  ASSERT_EQ(exit_codes.size(), 2u);
  EXPECT_EQ(exit_codes.at("03/15/24 11:00:00"), 3) << "the run lost its exit facts";
  EXPECT_TRUE(exit_codes.at("03/15/24 10:00:00").is_null());
}

// What the game did to its log during a run, and which session is the run's.
TEST(RunSessionKey, FollowsTheLogsSizeAndIdentity) {
  krvn::testing::TempHome home;
  const fs::path dir = home.path() / "game";
  const fs::path log = dir / "python.log";
  const std::string older = "BigWorld client starting on 03/15/24 10:00:00\nINFO: x\n";
  const std::string newer = "BigWorld client starting on 03/15/24 11:00:00\nINFO: y\n";
  struct Row {
    std::string name;
    std::optional<std::string> before;  // none: no log at launch
    std::function<void()> run;
    std::optional<std::string> key;
  };
  const auto append = [&](const std::string& text) {
    return [&, text] { std::ofstream(log, std::ios::app) << text; };
  };
  const std::vector<Row> rows = {
      {"appended", older, append(newer), "03/15/24 11:00:00"},
      {"appended with a stamp from the past", older,
       [&] {
         std::ofstream(log, std::ios::app) << newer;
         fs::last_write_time(log, fs::file_time_type::clock::now() - 24h);
       },
       "03/15/24 11:00:00"},
      {"untouched", older, [] {}, std::nullopt},
      {"touched, nothing written", older,
       [&] { fs::last_write_time(log, fs::file_time_type::clock::now() + 1h); }, std::nullopt},
      {"appended without a start line (ended before it wrote one)", older,
       append("ERROR: early\n"), std::nullopt},
      {"no log at launch", std::nullopt, append(newer), "03/15/24 11:00:00"},
      {"replaced by a new file", older,
       [&] {
         fs::remove(log);
         std::ofstream(log) << newer;
       },
       "03/15/24 11:00:00"},
      {"rewritten in place, longer", older,
       [&] { std::ofstream(log, std::ios::trunc) << newer << "INFO: a longer run of the game\n"; },
       "03/15/24 11:00:00"},
      {"cut shorter", older + older, [&] { std::ofstream(log, std::ios::trunc) << newer; },
       "03/15/24 11:00:00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (row.before) std::ofstream(log) << *row.before;
    const LogMark mark = mark_game_log(dir);
    row.run();
    EXPECT_EQ(run_session_key(dir, mark), row.key);
  }
}

// A run whose log holds nothing to report ends its check without touching the store: no
// installation id is made for it.
TEST_F(LaunchTest, ACheckWithNothingToReportLeavesTheStoreAlone) {
  Options options;
  options.log_check_after_exit = 0ms;
  start(options);
  logging::CaptureForTest capture;
  script("log BigWorld client starting on 03/15/24 12:00:00\nlog INFO: fine\nexit 0\n");
  ASSERT_TRUE(app_->invoke("launch_game"));
  ASSERT_TRUE(eventually([&] { return state() == "Ready"; }));
  std::this_thread::sleep_for(1s);  // the check's run, 0 ms after the end
  auto store = open_settings_store();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("client_id"), std::nullopt) << "an id was made for nothing to report";
  EXPECT_TRUE(server_.requests_to("/api/telemetry/client-errors").empty());
}

}  // namespace
}  // namespace krvn::game
