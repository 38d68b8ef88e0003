// The AppIndicator tray on a desktop without a notification area (the test session has none),
// with an image of its own.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/gtk.hpp"
#include "testing/run_watchdog.hpp"
#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

using namespace std::chrono_literals;

TEST(GtkTray, WithoutATrayHostTheIconIsMadeAndReportsNoConnection) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no DISPLAY";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  krvn::testing::TempHome home;
  AppContext context;
  context.identifier = "krvn.shell.traytest";
  WindowConfig main;
  main.visible = false;
  context.windows.push_back(main);

  std::optional<bool> connected;
  std::string failure;
  std::thread worker;
  std::thread closer;
  krvn::testing::RunWatchdog watchdog;
  Builder builder;
  builder.backend(make_gtk_backend());
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    TrayConfig config;
    config.id = "main";
    config.tooltip = "Korvane";
    config.menu = {TrayMenuItem::item("open", "Open"), TrayMenuItem::separator_line(),
                   TrayMenuItem::item("quit", "Quit")};
    config.icon = Image{2, 2, std::vector<std::uint8_t>(16, 0xff)};
    // Without a host AppIndicator swaps in its fallback icon 100 ms after reporting it; the
    // loop keeps running well past that, as a real launcher's does, before the test ends.
    config.on_connection_changed = [&connected, &closer, app](bool value) {
      if (connected.has_value()) return;
      connected = value;
      closer = std::thread([app] {
        std::this_thread::sleep_for(1s);
        app.exit(0);
      });
    };
    auto tray = app.create_tray(std::move(config));
    if (!tray) {
      failure = tray.error();
      app.exit(1);
      return {};
    }
    // Changes from another thread are carried out on the main thread, unawaited.
    worker = std::thread([tray = *tray] {
      tray->set_tooltip("Korvane — update available");
      tray->set_item_text("open", "Open launcher");
    });
    watchdog.start(30s, [app] { app.exit(2); });
    return {};
  });
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app);
  auto code = app->run();
  watchdog.finish();
  if (worker.joinable()) worker.join();
  if (closer.joinable()) closer.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(connected, false);
}

}  // namespace
}  // namespace krvn::shell
