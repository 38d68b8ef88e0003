#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/app_exit.hpp"
#include "commands/app_info.hpp"
#include "core/context.hpp"
#include "logging/log_capture.hpp"
#include "core/refresh_signal.hpp"
#include "shell/headless.hpp"
#include "session/state.hpp"
#include "updater/handle.hpp"
#include "testing/temp_home.hpp"
#include "app/tray.hpp"
#include "core/tray_state.hpp"

namespace krvn {
namespace {

using namespace std::chrono_literals;
using common::Json;
using Kind = updater::UpdateState::Kind;

TEST(TrayTexts, FollowTheLanguageAndTheFlags) {
  struct Case {
    std::string_view lang;
    std::string_view open, exit, update;
  };
  const Case cases[] = {
      {"ru", "Открыть лаунчер", "Выход", "Korvane — доступно обновление"},
      {"uk", "Відкрити лаунчер", "Вихід", "Korvane — доступне оновлення"},
      {"pl", "Otwórz launcher", "Wyjście", "Korvane — dostępna aktualizacja"},
      {"en", "Open launcher", "Exit", "Korvane — update available"},
      // Anything but an exact code gets the Russian row.
      {"EN", "Открыть лаунчер", "Выход", "Korvane — доступно обновление"},
      {"", "Открыть лаунчер", "Выход", "Korvane — доступно обновление"},
      {"ukr", "Открыть лаунчер", "Выход", "Korvane — доступно обновление"},
  };
  for (const auto& c : cases) {
    const TrayTexts t = tray_texts(c.lang);
    EXPECT_EQ(t.open, c.open) << c.lang;
    EXPECT_EQ(t.exit, c.exit) << c.lang;
    EXPECT_EQ(tray_tooltip(c.lang, false, false), "Korvane") << c.lang;
    EXPECT_EQ(tray_tooltip(c.lang, true, false), c.update) << c.lang;
    EXPECT_EQ(tray_tooltip(c.lang, false, true), c.update) << c.lang;
  }
  for (std::string_view page : {"de", "EN", "auto", "", "english"}) {
    EXPECT_EQ(tray_language_for(page), "en") << page;
  }
  EXPECT_EQ(tray_language_for("pl"), "pl");
}

// The application on the headless backend with the shared state, the tray and the handlers of
// the launcher, but none of the plugins or the rest of start-up.
class TrayApp : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder
        .setup([](shell::AppHandle& app) -> std::expected<void, std::string> {
          auto up = std::make_shared<updater::Updater>(updater::make_updater(
              std::make_shared<AppEmitter>(app), api::ApiClient{}, updater::UpdaterShared{}, 0));
          app.state().manage(std::make_shared<AppState>(Config{}, api::ApiClient{}, up));
          app.state().manage(std::make_shared<RefreshSignal>());
          build_tray(app, false);
          return {};
        })
        .on_window_event(&on_window_event)
        .on_run_event(&on_run_event);
    auto started = shell::HeadlessApp::start(std::move(builder), app_context(embedded_assets()));
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = std::move(*started);
    tray_ = app_->tray(std::string(kTrayId));
    ASSERT_NE(tray_, nullptr);
  }

  std::shared_ptr<AppState> state() const { return app_->handle().state().try_get<AppState>(); }
  std::shared_ptr<RefreshSignal> refresh() const {
    return app_->handle().state().try_get<RefreshSignal>();
  }
  // Lets every change posted so far reach the main thread.
  void settle() {
    ASSERT_TRUE(app_->run_on_main([] {}));
  }
  void set_state(Kind kind) {
    auto guard = state()->updater->shared->lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->state.kind = kind;
  }

  testing::TempHome home_;
  std::unique_ptr<shell::HeadlessApp> app_;
  std::shared_ptr<shell::FakeTray> tray_;
};

TEST_F(TrayApp, StartsWithRussianMenuAndPlainTooltip) {
  settle();
  EXPECT_EQ(tray_->tooltip(), "Korvane");
  EXPECT_EQ(tray_->item_text("open"), "Открыть лаунчер");
  EXPECT_EQ(tray_->item_text("quit"), "Выход");
}

TEST_F(TrayApp, TwoUpdateAvailableEventsRefreshTheTooltipOnce) {
  settle();
  const int before = tray_->tooltip_changes();
  AppEmitter emitter(app_->handle());
  emitter.emit("update://state", Json{{"state", "UpdateAvailable"}, {"version", "2"}});
  emitter.emit("update://state", Json{{"state", "UpdateAvailable"}, {"version", "2"}});
  settle();
  EXPECT_EQ(tray_->tooltip_changes(), before + 1);
  EXPECT_EQ(tray_->tooltip(), "Korvane — доступно обновление");

  // Another state, a payload without `state` or with a non-string one all clear the flag; the
  // page gets every event either way.
  emitter.emit("update://state", Json{{"state", "Downloading"}});
  settle();
  EXPECT_EQ(tray_->tooltip(), "Korvane");
  emitter.emit("update://state", Json{{"state", "UpdateAvailable"}});
  emitter.emit("update://state", Json{{"other", 1}});
  settle();
  EXPECT_EQ(tray_->tooltip(), "Korvane");
  emitter.emit("update://state", Json{{"state", "UpdateAvailable"}});
  emitter.emit("update://state", Json{{"state", 7}});
  emitter.emit("update://progress", Json{{"state", "UpdateAvailable"}});
  settle();
  EXPECT_EQ(tray_->tooltip(), "Korvane");
  ASSERT_TRUE(app_->wait_for_events(8, 5s));
  const auto events = app_->events();
  EXPECT_EQ(events.front().name, "update://state");
  EXPECT_EQ(events.back().name, "update://progress");
}

// Only the events the page listens for go out, from the updater's sink and from the other
// senders alike; a misspelt or foreign name is refused and logged, and events before and after
// it still arrive in order.
TEST_F(TrayApp, OnlyEventsThePageKnowsAreSent) {
  const std::vector<std::string> known = {
      "update://state",         "update://progress",         "update://available",
      "launcher-update://info", "launcher-update://progress", "game://session",
      "game://dxvk-failed",     "server://status",            "mods://progress",
  };
  const std::vector<std::string> unknown = {
      "",           "update://stat", "UPDATE://STATE", "update://state ", "update://",
      "mods://",    "ping",          "game://Session", "game://session/x",
  };
  settle();
  logging::CaptureForTest logs;
  AppEmitter emitter(app_->handle());
  for (std::size_t i = 0; i < known.size(); ++i) {
    emitter.emit(unknown[i], Json{{"n", i}});
    emitter.emit(known[i], Json{{"n", i}});
  }
  for (std::size_t i = 0; i < known.size(); ++i) {
    auto refused = emit_page_event(app_->handle(), unknown[i], Json{{"n", i}});
    ASSERT_FALSE(refused.has_value()) << unknown[i];
    EXPECT_EQ(refused.error(), "unknown event");
    EXPECT_TRUE(emit_page_event(app_->handle(), known[i], Json{{"n", i}}).has_value()) << known[i];
  }
  ASSERT_TRUE(app_->wait_for_events(2 * known.size(), 5s));
  settle();
  const auto events = app_->events();
  std::vector<std::string> sent;
  for (const auto& e : events) sent.push_back(e.name);
  std::vector<std::string> twice = known;
  twice.insert(twice.end(), known.begin(), known.end());
  EXPECT_EQ(sent, twice);
  for (const auto& name : unknown) {
    EXPECT_TRUE(logs.contains("emit " + name + ": unknown event"))
        << name << "\n" << ::testing::PrintToString(logs.lines());
  }
}

// Payloads built at run time are written in name order: "message" before "state".
TEST_F(TrayApp, UpdaterEventsKeepTheirMemberOrder) {
  auto& up = *state()->updater;
  {
    auto guard = up.shared->lock();
    ASSERT_TRUE(guard.has_value());
    updater::set_update_state(up, **guard, {Kind::Error, "disk full"});
  }
  ASSERT_TRUE(app_->wait_for_events(1, 5s));
  const auto events = app_->events();
  EXPECT_EQ(events.back().name, "update://state");
  EXPECT_EQ(events.back().payload.dump(), R"({"message":"disk full","state":"Error"})");
}

TEST_F(TrayApp, LanguageChangeRelabelsOnceAndKeepsEnglishForUnknownCodes) {
  settle();
  int changes = tray_->tooltip_changes();
  commands::app_set_language(app_->handle(), "uk");
  settle();
  EXPECT_EQ(tray_->item_text("open"), "Відкрити лаунчер");
  EXPECT_EQ(tray_->item_text("quit"), "Вихід");
  EXPECT_EQ(tray_->tooltip_changes(), ++changes);
  commands::app_set_language(app_->handle(), "uk");
  settle();
  EXPECT_EQ(tray_->tooltip_changes(), changes);

  set_launcher_update_flag(app_->handle(), true);
  settle();
  EXPECT_EQ(tray_->tooltip(), "Korvane — доступне оновлення");
  changes = tray_->tooltip_changes();

  for (std::string_view lang : {"de", "EN", "auto"}) {
    commands::app_set_language(app_->handle(), lang);
  }
  settle();
  EXPECT_EQ(tray_->item_text("open"), "Open launcher");
  EXPECT_EQ(tray_->tooltip(), "Korvane — update available");
  EXPECT_EQ(tray_->tooltip_changes(), changes + 1);  // only the first of the three changed it
  commands::app_set_language(app_->handle(), "en");
  settle();
  EXPECT_EQ(tray_->tooltip_changes(), changes + 1);
}

// AppIndicator reports a missing notification area host again and again (on every bus change);
// the log says it once for the run, and the icon stays usable.
TEST_F(TrayApp, AMissingTrayHostIsLoggedOnce) {
  logging::CaptureForTest logs;
  const auto report = [this](bool connected) {
    ASSERT_TRUE(app_->run_on_main([&] { tray_->report_connection(connected); }));
  };
  report(true);
  EXPECT_TRUE(logs.events().empty());
  for (bool connected : {false, false, true, false, false}) report(connected);

  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].target, "krvn_launcher_lib::tray");
  EXPECT_EQ(events[0].message, "tray icon unavailable: no notification area host");
  app_->tray_menu_click(std::string(kTrayId), "open");
  EXPECT_TRUE(app_->window("main").visible);
}

TEST_F(TrayApp, OnlyAReleasedLeftClickOpensTheWindow) {
  using E = shell::TrayIconEvent;
  refresh()->try_take();
  app_->tray_icon_event(std::string(kTrayId),
                        {E::Kind::kClick, shell::MouseButton::kLeft, shell::ButtonState::kDown});
  app_->tray_icon_event(std::string(kTrayId),
                        {E::Kind::kClick, shell::MouseButton::kRight, shell::ButtonState::kUp});
  app_->tray_icon_event(std::string(kTrayId), {E::Kind::kDoubleClick, shell::MouseButton::kLeft,
                                               shell::ButtonState::kUp});
  EXPECT_FALSE(app_->window("main").visible);
  EXPECT_FALSE(refresh()->try_take());

  app_->tray_icon_event(std::string(kTrayId),
                        {E::Kind::kClick, shell::MouseButton::kLeft, shell::ButtonState::kUp});
  EXPECT_TRUE(app_->window("main").visible);
  EXPECT_TRUE(refresh()->try_take());
}

TEST_F(TrayApp, MenuOpensTheWindowAndQuitEndsWithZero) {
  app_->tray_menu_click(std::string(kTrayId), "open");
  EXPECT_TRUE(app_->window("main").visible);
  app_->tray_menu_click(std::string(kTrayId), "unknown");
  EXPECT_TRUE(app_->running());
  app_->tray_menu_click(std::string(kTrayId), "quit");
  EXPECT_EQ(app_->wait_exit(10s), 0);
}

TEST_F(TrayApp, ASecondStartShowsFocusesAndWakesTheRefresh) {
  refresh()->try_take();
  ASSERT_TRUE(app_->run_on_main([this] { on_second_instance(app_->handle(), {}, ""); }));
  EXPECT_TRUE(app_->window("main").visible);
  EXPECT_TRUE(app_->window("main").focused);
  EXPECT_TRUE(refresh()->try_take());
}

TEST_F(TrayApp, FocusWakesTheRefreshSignal) {
  refresh()->try_take();
  app_->user_focus("main", false);
  EXPECT_FALSE(refresh()->try_take());
  app_->user_focus("main", true);
  EXPECT_TRUE(refresh()->try_take());
}

TEST_F(TrayApp, ClosingWhileTheGameRunsOnlyHides) {
  app_->tray_menu_click(std::string(kTrayId), "open");
  set_state(Kind::Running);
  app_->user_close("main");
  EXPECT_TRUE(app_->running());
  EXPECT_TRUE(app_->window("main").exists);
  EXPECT_FALSE(app_->window("main").visible);

  set_state(Kind::Downloading);
  app_->user_close("main");
  EXPECT_EQ(app_->wait_exit(10s), 0);
}

// A task holding the updater's status lock publishes a state (tray tooltip and page event) while
// the main thread, handling a close request, waits for that same lock. Neither side may wait for
// the other.
TEST_F(TrayApp, StatusLockHolderNeverWaitsForTheMainThread) {
  set_state(Kind::Running);
  std::atomic<bool> main_waiting{false};
  auto holder = std::async(std::launch::async, [&] {
    {
      auto& up = *state()->updater;
      auto guard = up.shared->lock();
      ASSERT_TRUE(guard.has_value());
      app_->handle().post([&] {
        main_waiting = true;
        // The window handler reads the state under the lock this task holds.
        app_->handle().get_window("main")->close();
      });
      while (!main_waiting) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);  // the main thread is now blocked on the lock
      // What the updater does under its lock: publish a state (here a second Running, which
      // keeps the close prevented) and an event that changes the tooltip.
      updater::set_update_state(up, **guard, {Kind::Running, {}});
      up.events->emit("update://state", Json{{"state", "UpdateAvailable"}});
    }
  });
  ASSERT_EQ(holder.wait_for(20s), std::future_status::ready) << "deadlock";
  holder.get();
  settle();
  EXPECT_EQ(tray_->tooltip(), "Korvane — доступно обновление");
  // The close handler got the lock once it was free and kept the window, hidden.
  EXPECT_TRUE(app_->running());
  EXPECT_FALSE(app_->window("main").visible);
  ASSERT_TRUE(app_->wait_for_events(2, 5s));
}

}  // namespace
}  // namespace krvn
