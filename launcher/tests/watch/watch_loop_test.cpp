#include "app/watch_loop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "api/client.hpp"
#include "app/tray.hpp"
#include "session/state.hpp"
#include "commands/pending_update.hpp"
#include "launcher/tests/api/http_test_util.hpp"
#include "logging/log_capture.hpp"
#include "shell/headless.hpp"
#include "updater/handle.hpp"
#include "updater/index.hpp"

namespace krvn {
namespace {

namespace fs = std::filesystem;
using Kind = updater::UpdateState::Kind;
using krvn::testing::eventually;
using namespace std::chrono_literals;

// Status answers as the server writes them; only "client" and "launcher" matter here.
std::string status_body(std::string_view client, std::string_view launcher = "null") {
  return fmt::format(R"({{"game_available":true,"online":5,"in_battle":1,)"
                     R"("login_address":"127.0.0.1:1","version":"1.2","client":{},"launcher":{}}})",
                     client, launcher);
}

std::size_t count(const logging::CaptureForTest& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& event : capture.events()) n += event.message.find(text) != std::string::npos;
  return n;
}

// The loop's pacing in milliseconds in place of seconds.
struct Pace {
  std::chrono::milliseconds shown = 150ms;
  std::chrono::milliseconds refresh_gate = 60ms;
};

class WatchLoopTest : public ::testing::Test {
 protected:
  WatchLoopTest() {
    krvn::testing::bypass_proxies(home_);
    fs::create_directories(game_);
    // 1.1 is installed; the content base offers 1.2 with one changed file.
    updater::LocalIndex index;
    index.version = "1.1";
    index.files["a.pkg"] = updater::LocalFile{3, std::string(64, '0')};
    EXPECT_TRUE(updater::save_index(index, game_));
    std::ofstream(game_ / "a.pkg") << "old";
    server_.answer("GET", "/cdn/client/manifest.json", 200,
                   R"({"version":"1.2","total_size":7,"files":[{"path":"a.pkg","size":7,)"
                   R"("sha256":")" + std::string(64, '1') + R"(","url":"http://127.0.0.1:1/a"}]})");
    server_.answer("GET", "/api/launcher/update/linux/x86_64/0.1.25", 204, "");
    set_status(status_body(R"({"version":"1.2"})"));
  }

  void set_status(std::string body, int code = 200,
                  std::multimap<std::string, std::string> headers = {}) {
    server_.answer("GET", "/api/server/status", code, std::move(body), std::move(headers));
  }

  void start(Kind state = Kind::Ready, Pace pace = {}) {
    shell::Builder builder;
    builder.setup([this, state, pace](shell::AppHandle& app) -> std::expected<void, std::string> {
      api::ApiClient client;
      client.api_base = server_.base_url() + "/api";
      client.cdn_base = server_.base_url() + "/cdn";
      updater::UpdaterShared shared;
      shared.install_dir = game_;
      shared.index = updater::load_index(game_);
      shared.state.kind = state;
      auto up = std::make_shared<updater::Updater>(
          updater::make_updater(std::make_shared<AppEmitter>(app), client, std::move(shared), 0));
      app.state().manage(std::make_shared<AppState>(Config{}, client, up));
      app.state().manage(std::make_shared<PendingUpdate>());
      app.state().manage(std::make_shared<RefreshSignal>(signal_));
      WatchOptions options;
      options.timings.shown_interval = pace.shown;
      options.timings.hidden_interval = pace.shown * 3;
      options.timings.backoff_cap = pace.shown * 6;
      options.timings.retry_gate = 300ms;
      options.timings.refresh_gate = pace.refresh_gate;
      options.random = [] { return std::uint64_t{1} << 63; };  // the factor 1.0
      options.launcher.executable = home_.path() / "bin" / "krvn-launcher";
      start_watch_loop(app, signal_, std::move(options));
      return {};
    });
    builder.on_window_event(&on_window_event);
    shell::AppContext context;
    context.identifier = "krvn.watch.test";
    context.package.version = "0.1.25";
    shell::WindowConfig main;
    main.visible = true;
    context.windows.push_back(main);
    auto started = shell::HeadlessApp::start(std::move(builder), std::move(context));
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = std::move(*started);
  }

  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) {
      if (e.name == name) out.push_back(e.payload.dump());
    }
    return out;
  }
  std::size_t requests(std::string_view path) { return server_.requests_to(path).size(); }
  updater::Updater& updater() { return *app_->handle().state().try_get<AppState>()->updater; }

  krvn::testing::TempHome home_;
  fs::path game_ = home_.path() / "Games" / "Korvane";
  krvn::testing::TestServer server_;
  RefreshSignal signal_;
  std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(WatchLoopTest, BaselineThenRetryAnnouncesOnceWhenTheWindowIsFocused) {
  logging::CaptureForTest capture;
  start(Kind::Ready, Pace{.shown = 150ms, .refresh_gate = 10s});
  // The first tick sends the status and only records the baseline.
  ASSERT_TRUE(eventually([&] { return !events("server://status").empty(); }));
  const std::string sent = events("server://status")[0];
  EXPECT_EQ(sent, R"({"in_battle":1,"launcher":null,"login_address":"127.0.0.1:1",)"
                  R"("online":true,"players":5,"registration_open":true,"relay":null,)"
                  R"("version":"1.2"})");
  EXPECT_EQ(requests("/cdn/client/manifest.json"), 0u);

  // No manifest yet: the next tick retries the check, and no launcher check was ever made.
  ASSERT_TRUE(eventually([&] { return requests("/cdn/client/manifest.json") == 1; }));
  ASSERT_TRUE(eventually([&] { return !events("launcher-update://info").empty(); }));
  EXPECT_EQ(events("launcher-update://info")[0],
            R"({"available":false,"current":"0.1.25","mandatory":false,"min_version":null,)"
            R"("must_update":false,"notes":null,"pub_date":null,"size":null,"version":null})");
  ASSERT_TRUE(eventually([&] { return capture.contains("watch: client 1.2 available (7 bytes)"); }));
  // The window is shown but not focused: the notice waits.
  EXPECT_TRUE(events("update://available").empty());

  // Focus wakes the loop within the refresh gate: the notice goes out, no extra tick starts.
  const std::size_t ticks = requests("/api/server/status");
  app_->user_focus("main", true);
  ASSERT_TRUE(eventually([&] { return !events("update://available").empty(); }));
  EXPECT_EQ(events("update://available"), std::vector<std::string>{R"({"size":7,"version":"1.2"})"});

  // Later ticks see 1.2 again and announce nothing. The plan is fresh and the manifest is in,
  // so no further manifest request either.
  ASSERT_TRUE(eventually([&] { return requests("/api/server/status") >= ticks + 2; }));
  EXPECT_EQ(requests("/cdn/client/manifest.json"), 1u);
  EXPECT_EQ(count(capture, "watch: client 1.2 available"), 1u);
  EXPECT_EQ(events("update://available").size(), 1u);
  // The launcher policy has not changed since the last check.
  EXPECT_EQ(events("launcher-update://info").size(), 1u);
}

TEST_F(WatchLoopTest, ABusyUpdaterDefersTheCheckUntilItIsIdle) {
  logging::CaptureForTest capture;
  // Ticks come only from the refresh signal and the idle signal here.
  start(Kind::Downloading, Pace{.shown = 60s, .refresh_gate = 50ms});
  ASSERT_TRUE(eventually([&] { return !events("server://status").empty(); }));
  for (std::size_t tick = 2; tick <= 3; ++tick) {
    std::this_thread::sleep_for(80ms);
    signal_.wake();
    ASSERT_TRUE(eventually([&] {
      return count(capture, "watch: client changed, check deferred until the updater is idle") ==
             tick - 1;
    }));
  }
  EXPECT_EQ(requests("/cdn/client/manifest.json"), 0u);

  // The download ends: the idle signal starts a tick with the check at once.
  {
    auto guard = updater::lock_update_status(*updater().shared);
    ASSERT_TRUE(guard);
    updater::set_update_state(updater(), **guard, updater::UpdateState::of(Kind::Ready));
  }
  ASSERT_TRUE(eventually([&] {
    return updater::current_update_state(*updater().shared).debug() ==
           "UpdateAvailable { version: \"1.2\" }";
  }));
  EXPECT_EQ(requests("/cdn/client/manifest.json"), 1u);
}

TEST_F(WatchLoopTest, StatusFailuresAreLoggedAndTheLoopGoesOn) {
  logging::CaptureForTest capture;
  set_status(R"({"error":"too_many_requests"})", 429, {{"Retry-After", "0"}});
  start(Kind::Ready, Pace{.shown = 100ms, .refresh_gate = 60ms});
  ASSERT_TRUE(eventually(
      [&] { return capture.contains("watch: server status rate limited, retry after Some(0) s"); }));
  ASSERT_TRUE(eventually(
      [&] { return capture.contains("watch: RateLimited(Some(0s)), next in 0s"); }));
  set_status("{}", 500);
  ASSERT_TRUE(eventually([&] { return capture.contains("watch: server status unavailable: "); }));
  ASSERT_TRUE(eventually([&] { return capture.contains("watch: Failed, next in"); }));
  EXPECT_TRUE(events("server://status").empty());

  // The first good read after failures is no baseline: the published client counts as new.
  set_status(status_body(R"({"version":"1.2"})"));
  ASSERT_TRUE(eventually([&] { return requests("/cdn/client/manifest.json") == 1; }));
  EXPECT_FALSE(events("server://status").empty());
}

TEST_F(WatchLoopTest, ALauncherPolicyChangeRunsTheLauncherCheck) {
  logging::CaptureForTest capture;
  server_.answer("GET", "/api/launcher/update/linux/x86_64/0.1.25", 500, "");
  start(Kind::Ready, Pace{.shown = 100ms, .refresh_gate = 60ms});
  // The second tick checks (no check has been made yet) and fails.
  ASSERT_TRUE(eventually([&] {
    return capture.contains("watch: launcher update check failed (update required: false): "
                            "network error: update check: HTTP 500 Internal Server Error");
  }));
  EXPECT_TRUE(events("launcher-update://info").empty());

  // A failed check leaves no mark, so the next tick tries again; a mandatory newer launcher
  // makes the update required.
  set_status(status_body("null", R"({"latest":"0.1.26","mandatory":true})"));
  ASSERT_TRUE(eventually([&] {
    return capture.contains("watch: launcher update check failed (update required: true): ");
  }));
  server_.answer("GET", "/api/launcher/update/linux/x86_64/0.1.25", 204, "");
  ASSERT_TRUE(eventually([&] { return events("launcher-update://info").size() == 1; }));
  // The policy is unchanged now: no more checks.
  const std::size_t ticks = requests("/api/server/status");
  ASSERT_TRUE(eventually([&] { return requests("/api/server/status") >= ticks + 2; }));
  EXPECT_EQ(events("launcher-update://info").size(), 1u);
  const auto checks = requests("/api/launcher/update/linux/x86_64/0.1.25");
  set_status(status_body("null", R"({"latest":"0.1.27","mandatory":true})"));
  ASSERT_TRUE(eventually(
      [&] { return requests("/api/launcher/update/linux/x86_64/0.1.25") == checks + 1; }));
}

}  // namespace
}  // namespace krvn
