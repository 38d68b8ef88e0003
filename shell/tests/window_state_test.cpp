/*
 * Checks that the window's position survives from one run to the next. A headless app with the
 * window-state plugin is started, moved and ended, then the state file is read directly or a
 * second app is started to see where its window appears. A state file that cannot be read must not
 * stop the start: the window then takes its configured place. The last test covers the file format
 * alone, without an app.
 */
#include "shell/window_state.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "shell/headless.hpp"
#include "shell/plugins.hpp"
#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

using namespace std::chrono_literals;

AppContext context() {
  AppContext context;
  context.identifier = "krvn.shell.state";
  WindowConfig main;
  main.width = 1280;
  main.height = 800;
  context.windows.push_back(main);
  return context;
}

std::unique_ptr<HeadlessApp> start_with_window_state() {
  Builder builder;
  builder.plugin(window_state_plugin());
  auto app = HeadlessApp::start(std::move(builder), context());
  // The check does not leave the function, so a failed start gives null and the caller's
  // ASSERT_TRUE ends the test.
  EXPECT_TRUE(app);
  return app ? std::move(*app) : nullptr;
}

class WindowStateTest : public ::testing::Test {
 protected:
  std::filesystem::path state_file() const {
    // The folder is named after the identifier set in context(), so the two must change together.
    return home_.path() / "home/.config/krvn.shell.state/.window-state.json";
  }
  krvn::testing::TempHome home_;
};

TEST_F(WindowStateTest, PositionIsRestoredOnTheNextStart) {
  // A 1280x800 window centred on a 1920x1080 screen: (1920 - 1280) / 2 = 320 and (1080 - 800) / 2
  // = 140. The later tests expect the same {320, 140}.
  const Position centred{(1920 - 1280) / 2, (1080 - 800) / 2};
  {
    auto app = start_with_window_state();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->window("main").position, centred);  // nothing saved yet
    app->user_move("main", {40, 60});
    app->user_move("main", {100, 200});
    app->handle().exit(0);
    // The file is read only after the app has ended, and of the two moves only the last counts.
    ASSERT_EQ(app->wait_exit(10s), 0);
  }
  auto saved = load_window_positions(state_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (WindowPositions{{"main", {100, 200}}}));

  auto app = start_with_window_state();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->window("main").position, (Position{100, 200}));
}

TEST_F(WindowStateTest, PositionIsSavedWhenTheWindowCloses) {
  auto app = start_with_window_state();
  ASSERT_TRUE(app);
  app->user_move("main", {7, -3});  // left of the primary screen is a real place
  // Here the closing of the window ends the app, with no call to exit().
  app->user_close("main");
  ASSERT_EQ(app->wait_exit(10s), 0);
  EXPECT_EQ(*load_window_positions(state_file()), (WindowPositions{{"main", {7, -3}}}));
}

TEST_F(WindowStateTest, UnreadableStateStartsAtTheConfiguredPlace) {
  std::filesystem::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << "[1, 2";
  auto app = start_with_window_state();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->window("main").position, (Position{320, 140}));
}

TEST_F(WindowStateTest, AStateEntryThatIsNoSaneFileStartsAtTheConfiguredPlace) {
  std::filesystem::create_directories(state_file().parent_path());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
    // Clears the entry of the previous round. remove() deletes a link itself, not its target, and
    // does nothing when there is no entry.
    std::filesystem::remove(state_file());
    if (fifo) {
      ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", state_file());
    }
    // Loading reports an error here, while a missing file gives an empty map.
    EXPECT_FALSE(load_window_positions(state_file()).has_value());
    auto app = start_with_window_state();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->window("main").position, (Position{320, 140}));
  }
}

TEST(WindowPositions, FileFormat) {
  krvn::testing::TempHome home;
  const auto file = home.path() / "state/positions.json";
  EXPECT_EQ(*load_window_positions(file), WindowPositions{});  // missing: empty

  // The "state" folder does not exist yet, so saving has to create it.
  ASSERT_TRUE(save_window_positions(file, {{"main", {1, 2}}, {"other", {-5, 9}}}));
  EXPECT_EQ(*load_window_positions(file), (WindowPositions{{"main", {1, 2}}, {"other", {-5, 9}}}));

  ASSERT_TRUE(common::atomic_write(
      file, R"({"main": {"x": 1.5, "y": 2}, "other": {"x": 3, "y": 4}, "big": {"x": 1e12, "y": 0},
               "text": "x", "neg": {"x": -1, "y": -2}})"));
  // Entries are judged one by one: "main" falls out for its 1.5, "big" for its 1e12 and "text" for
  // not being an object, while "other" and "neg" are kept.
  EXPECT_EQ(*load_window_positions(file), (WindowPositions{{"neg", {-1, -2}}, {"other", {3, 4}}}));

  ASSERT_TRUE(common::atomic_write(file, "not json"));
  EXPECT_FALSE(load_window_positions(file));
}

}  // namespace
}  // namespace krvn::shell
