// What set_settings does to the running updater when it refuses or cannot store a record.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "core/settings.hpp"
#include "session/state.hpp"
#include "logging/log_capture.hpp"
#include "shell/app.hpp"
#include "updater/download_file.hpp"
#include "updater/handle.hpp"

namespace krvn::bridge_test {
namespace {

// Drives set_settings through a launcher started in mock mode and compares the updater's live
// state with the answer the page gets. SetUp stores one accepted record with an install folder
// under the temporary home, so a test starts from a saved file and edits a copy of that record.
// One test has a folder change refused while the updater is busy and expects no effect at all; the
// other makes the store fail and expects the new rate in force although the answer is an error.
class SettingsEffects : public LauncherBridge {
 protected:
  void SetUp() override {
    start_launcher(/*mock=*/true, "http://127.0.0.1:1");
    state = app->handle().state().try_get<AppState>();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use state and
    // record without checking them again.
    ASSERT_TRUE(state);
    auto settings = app->invoke("get_settings");
    ASSERT_TRUE(settings.has_value());
    record = *settings;
    record["install_dir"] = (home.path() / "client").string();
    ASSERT_TRUE(save(record).has_value());
  }
  void TearDown() override { stop_launcher(); }

  std::expected<Json, Json> save(const Json& settings) {
    return app->invoke("set_settings", Json{{"settings", settings}});
  }
  std::uint64_t rate() const { return state->updater->limiter->rate(); }
  std::uint8_t threads() {
    auto guard = updater::lock_update_status(*state->updater->shared);
    // EXPECT, because ASSERT_* can only return from a void function; a failed lock is recorded and
    // 0 is returned.
    EXPECT_TRUE(guard.has_value());
    return guard ? (*guard)->download_threads : 0;
  }
  void set_kind(updater::UpdateState::Kind kind) {
    auto guard = updater::lock_update_status(*state->updater->shared);
    ASSERT_TRUE(guard.has_value());
    (*guard)->state = updater::UpdateState::of(kind);
  }

  std::shared_ptr<AppState> state;
  Json record;
};

TEST_F(SettingsEffects, RefusedFolderChangeLeavesRateAndThreadsAlone) {
  const std::uint64_t rate_before = rate();
  const std::uint8_t threads_before = threads();
  set_kind(updater::UpdateState::Kind::Downloading);
  Json changed = record;
  changed["install_dir"] = (home.path() / "elsewhere").string();
  changed["download_limit_kbps"] = 77;
  // Differs from the current count either way: 2 becomes 3, any other count becomes 2.
  changed["download_threads"] = threads_before == 2 ? 3 : 2;
  auto refused = save(changed);
  // Put back before the assertions, so a failing one cannot leave the updater marked busy; the
  // second save below also needs it idle.
  set_kind(updater::UpdateState::Kind::NotInstalled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()["message"], "invalid state: cannot change install dir while busy")
      << refused.error().dump();
  EXPECT_EQ(rate(), rate_before);
  EXPECT_EQ(threads(), threads_before);
  // The fallbacks differ, so a member missing on both sides fails instead of comparing equal.
  EXPECT_EQ(app->invoke("get_settings")->value("download_limit_kbps", -1),
            record.value("download_limit_kbps", -2));

  // The same change with the folder left as it is goes through.
  changed["install_dir"] = record["install_dir"];
  ASSERT_TRUE(save(changed).has_value());
  Settings applied;
  applied.download_limit_kbps = 77;
  EXPECT_EQ(rate(), download_limit_bytes_per_sec(applied));
  EXPECT_EQ(threads(), changed["download_threads"].get<int>());
}

TEST_F(SettingsEffects, StoreFailureIsLoggedAndAnsweredIo) {
  // A folder in place of the stored file: the store cannot rename its new text over it.
  std::filesystem::path stored;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    const std::string name = entry.path().filename().string();
    // Matches with or without a profile in the name: settings.json as well as settings-work.json.
    if (name.starts_with("settings") && name.ends_with(".json")) stored = entry.path();
  }
  ASSERT_FALSE(stored.empty());
  std::filesystem::remove(stored);
  // The child keeps the folder non-empty, so a plain remove of the target would fail too.
  std::filesystem::create_directories(stored / "x");

  logging::CaptureForTest capture;
  Json changed = record;
  changed["download_limit_kbps"] = 55;
  auto failed = save(changed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()["kind"], "io") << failed.error().dump();
  EXPECT_TRUE(capture.contains("settings not saved, the running launcher now differs from the "
                               "store: "));
  // Applied all the same: the log line says so.
  Settings applied;
  applied.download_limit_kbps = 55;
  EXPECT_EQ(rate(), download_limit_bytes_per_sec(applied));
}

}  // namespace
}  // namespace krvn::bridge_test
