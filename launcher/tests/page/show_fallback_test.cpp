/*
 * Tests the fallback that shows the main window when the page does not do so itself. The window
 * starts hidden and a wait runs; when the wait ends, or the page load fails, the shell shows it.
 * The tests shorten or lengthen show_fallback before the start so that timing alone tells which of
 * these happened.
 */
#include <chrono>
#include <thread>

#include "page_fixture.hpp"

namespace krvn {
namespace {

using namespace std::chrono_literals;

TEST(MainWindowConfig, StartsHiddenAndIsShownByTheLauncherAfterTenSeconds) {
  const shell::AppContext ctx = app_context(embedded_assets());
  ASSERT_EQ(ctx.windows.size(), 1u);
  const shell::WindowConfig& main = ctx.windows.front();
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.show_fallback, std::chrono::milliseconds(10s));
}

bool wait_visible(shell::HeadlessApp& app, bool want, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (app.window("main").visible == want) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, since the state may have changed during the final sleep.
  return app.window("main").visible == want;
}

TEST_F(LauncherPage, AWindowThePageNeverShowsIsShownByTheShell) {
  start([](shell::AppContext& context) { context.windows.front().show_fallback = 100ms; });
  EXPECT_FALSE(app_->window("main").visible);
  EXPECT_TRUE(wait_visible(*app_, true, 5s));
}

// The browser tests' host: the wait starts when the page has loaded, not when the process did.
TEST_F(LauncherPage, TheFallbackWaitsStartFromThePageLoad) {
  start([](shell::AppContext& context) { context.windows.front().show_fallback = 100ms; },
        {.page_load_told = true});
  // Four times the fallback: a wait counted from the start of the process would have ended by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(app_->window("main").visible) << "shown before the page had loaded";
  app_->page_loaded("main", true);
  EXPECT_FALSE(app_->window("main").visible);
  EXPECT_TRUE(wait_visible(*app_, true, 5s));
}

TEST_F(LauncherPage, AFailedPageLoadShowsTheWindowAtOnce) {
  // With a fallback of ten seconds, being visible within one second can only come from the failed
  // load.
  start([](shell::AppContext& context) { context.windows.front().show_fallback = 10s; },
        {.page_load_told = true});
  app_->page_loaded("main", false, "no such page");
  EXPECT_TRUE(wait_visible(*app_, true, 1s));
}

TEST_F(LauncherPage, AWindowThePageShowedStaysAsThePageLeftIt) {
  start([](shell::AppContext& context) { context.windows.front().show_fallback = 300ms; });
  ASSERT_TRUE(app_->invoke("plugin:window|show", {{"label", "main"}}));
  ASSERT_TRUE(app_->invoke("plugin:window|minimize", {{"label", "main"}}));
  // Outlasts the 300 ms fallback, which must not undo the minimizing.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app_->window("main").visible);
  EXPECT_TRUE(app_->window("main").minimized);
}

}  // namespace
}  // namespace krvn
