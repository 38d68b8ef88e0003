/*
 * Checks that slow disk work is done without holding the updater's lock, and that its result is
 * made again if the record changed meanwhile. A Gate placed in one of the job hooks stops the work
 * partway on the runtime's strand, while the test thread asks for the status or changes the
 * record. The order matters: arrange the record, set the gated hook, start the work, wait until it
 * is held, act, release, then wait for the work and for an idle state. Manifests come from a local
 * test server and transfers are faked.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "launcher/tests/api/http_test_util.hpp"
#include "testing/http_server.hpp"
#include "updater/control.hpp"
#include "updater/download_phase.hpp"
#include "updater/plan.hpp"
#include "updater/settings_change.hpp"
#include "updater/status.hpp"
#include "updater_fixture.hpp"

namespace krvn::updater_test {
namespace {

// Holds the first caller until released. It gives up after a long while, so a build whose
// status answer waits for the held caller ends the test instead of hanging it.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    // Only the first caller is held. Later ones, such as a repeated plan or the change made by the
    // test thread, pass straight through.
    if (used_) return;
    used_ = true;
    holding_ = true;
    changed_.notify_all();
    // Giving up after 20 seconds comes before the 30 seconds the tests allow the work, so a
    // blocked answer shows up as a failed check of holding().
    changed_.wait_for(lock, 20s, [this] { return released_; });
    holding_ = false;
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    // Waits for used_, which stays true, and not for holding_, which could already be false again
    // after a timeout.
    changed_.wait(lock, [this] { return used_; });
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false;
  bool holding_ = false;
  bool released_ = false;
};

class StatusWhileDiskWork : public UpdaterTest {
 protected:
  StatusWhileDiskWork() {
    krvn::testing::bypass_proxies(home);
    up.api.cdn_base = server.base_url();
    // One base file of 3 bytes and an overlay without files: switching "dxvk" on or off changes
    // the selection but adds nothing to fetch.
    server.answer("GET", "/client/manifest.json", 200,
                  R"({"version":"2","total_size":3,"overlays":[{"id":"dxvk","files":[]}],)"
                  R"("files":[{"path":"a","size":3,"sha256":")" +
                      sha256_hex("abc") + R"(","url":"/files/a"}]})");
    // Reports success without touching the network or the disk, so a download job runs to its end
    // with no file written.
    hooks->download_file =
        [](std::filesystem::path, std::shared_ptr<updater::FileContext>, api::ManifestFile,
           std::function<void()>) -> runtime::Task<Result<void>> { co_return Result<void>(); };
  }

  krvn::testing::TestServer server;
};

// The window's status answer while the plan, a job start or a settings save is held inside its
// disk work (the search for a running game, the free-space probe, the size check of the files a
// switch would fetch): it answers while the work is still held.
TEST_F(StatusWhileDiskWork, StatusAnswersWhileTheWorkIsHeld) {
  struct Case {
    const char* name;
    std::function<void(Gate&)> arrange;
    std::function<runtime::Task<void>(updater::Updater)> work;
  };
  auto switch_overlays = [](updater::Updater up) -> runtime::Task<void> {
    // Folder and language are copied from the updater, leaving the overlay list as the only change
    // the save can make.
    Settings record;
    record.install_dir = updater::updater_install_dir(*up.shared).string();
    record.game_language = updater::current_game_language(up);
    // The other list than the one in force, whatever the rows before left.
    std::vector<std::string> wanted;
    if (updater::effective_optional_overlays(up).empty()) wanted = {"dxvk"};
    auto applied = updater::apply_updater_settings(up, record, wanted);
    EXPECT_TRUE(applied.has_value());
    // An ASSERT would expand to a plain return, which a coroutine may not contain, hence the
    // EXPECT followed by co_return.
    if (!applied) co_return;
    EXPECT_FALSE(applied->refusal) << applied->refusal->display();
    EXPECT_TRUE(applied->switched);
    co_return;
  };
  const Case cases[] = {
      {"planning with overlays deferred until the game ends",
       [this](Gate& gate) {
         // The deferred list gives the plan a reason to look for a running game, which is where
         // the gate waits.
         with_shared([](updater::UpdaterShared& s) {
           s.deferred_overlays = std::vector<std::string>{"dxvk"};
         });
         hooks->find_running_game = [&gate](const std::filesystem::path&) {
           gate.hold();
           return std::vector<std::uint32_t>{};
         };
       },
       [](updater::Updater up) -> runtime::Task<void> {
         (void)co_await updater::check_and_autostart(up);
       }},
      {"a download's start probing the free space",
       [this](Gate& gate) {
         // The plan is made before the gated hook goes in. The gate holds just its first caller,
         // so a setup step reaching it would use it up and block the test thread until the
         // timeout.
         ASSERT_TRUE(run_task(updater::check_and_autostart(up)).has_value());
         hooks->free_space = [&gate](const std::filesystem::path&) {
           gate.hold();
           return std::optional<std::uint64_t>();
         };
       },
       [](updater::Updater up) -> runtime::Task<void> {
         (void)co_await updater::start_download(up);
       }},
      {"a settings save searching for a running game before an overlay switch",
       [this](Gate& gate) {
         ASSERT_TRUE(run_task(updater::check_and_autostart(up)).has_value());
         // An overlay change asked for in a busy state such as Verifying is refused, and
         // switch_overlays expects no refusal.
         wait_idle();
         hooks->find_running_game = [&gate](const std::filesystem::path&) {
           gate.hold();
           return std::vector<std::uint32_t>{};
         };
       },
       switch_overlays},
      {"a settings save checking the installed files of an overlay switch",
       [this](Gate& gate) {
         // File, index and manifest agree on "a" and on version "2", so the check finds a complete
         // client and the later save has an installed file whose size it can look up.
         write("a", "abc");
         updater::LocalIndex index;
         index.version = "2";
         index.files["a"] = {3, sha256_hex("abc")};
         ASSERT_TRUE(updater::save_index(index, install_dir).has_value());
         ASSERT_TRUE(run_task(updater::check_and_autostart(up)).has_value());
         wait_idle();
         hooks->file_size = [&gate](const std::filesystem::path& path) {
           gate.hold();
           std::error_code ec;
           // The overload with an error code does not throw; a missing file becomes an empty
           // optional, as the hook's callers need an answer and not an exception.
           const auto size = std::filesystem::file_size(path, ec);
           return ec ? std::nullopt : std::optional<std::uint64_t>(size);
         };
       },
       switch_overlays},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    // Each row holds only its own step.
    hooks->find_running_game = [](const std::filesystem::path&) {
      return std::vector<std::uint32_t>{};
    };
    hooks->free_space = nullptr;
    hooks->file_size = nullptr;
    c.arrange(gate);
    // co_spawn returns at once with a future, which leaves this thread free to ask for the status
    // while the work is stopped on the strand.
    auto working = asio::co_spawn(runtime::strand(), c.work(up), asio::use_future);
    gate.wait_held();
    auto answer = updater::update_status(*up.shared);
    EXPECT_TRUE(answer.has_value());
    // Read after the answer has come back. Had update_status waited for the lock, the gate would
    // have timed out first and holding() would be false.
    EXPECT_TRUE(gate.holding()) << "the status answer waited for the held work";
    gate.release();
    ASSERT_EQ(working.wait_for(30s), std::future_status::ready);
    working.get();
    wait_idle();
    // The hook refers to this row's gate, which dies with the loop body, so it is removed once no
    // job is left that could call it.
    hooks->file_size = nullptr;
  }
}

// A plan or a settings switch reads the disk without the lock; when the record changes while
// that work is held (a new setting, another plan, a verification's index), the result is made
// again from the new record instead of putting back what the old one gave.
TEST_F(StatusWhileDiskWork, WorkHeldWhileTheRecordChangesIsMadeAgain) {
  // Takes the place of the constructor's manifest and adds languages: "lang.en" brings no files
  // and "lang.ru" one of a single byte, so the total is 3 + 1 = 4.
  server.answer("GET", "/client/manifest.json", 200,
                R"({"version":"2","total_size":4,"overlays":[)"
                R"({"id":"lang.en","group":"lang","default":true,"files":[]},)"
                R"({"id":"lang.ru","group":"lang","files":[{"path":"ru.mo","size":1,"sha256":")" +
                    sha256_hex("r") + R"(","url":"/files/ru"}]},)"
                R"({"id":"dxvk","files":[]}],)"
                R"("files":[{"path":"a","size":3,"sha256":")" +
                    sha256_hex("abc") + R"(","url":"/files/a"}]})");
  auto installed = [this] {
    write("a", "abc");
    updater::LocalIndex index;
    index.version = "2";
    index.overlays = {"lang.en"};
    index.files["a"] = {3, sha256_hex("abc")};
    ASSERT_TRUE(updater::save_index(index, install_dir).has_value());
  };
  auto pending_paths = [this] {
    return with_shared([](updater::UpdaterShared& s) {
      std::vector<std::string> out;
      for (const auto& f : s.pending) out.push_back(f.path);
      return out;
    });
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<runtime::Task<void>(updater::Updater)> work;
    std::function<void(updater::UpdaterShared&)> change;  // made while the work is held
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a plan while the game language changes",
       [&] { installed(); },
       [](updater::Updater up) -> runtime::Task<void> {
         (void)co_await updater::check_and_autostart(up);
       },
       [&](updater::UpdaterShared& s) {
         // The setter runs under the lock while the plan is stopped. If it asks for a file size as
         // well, the gate lets it through, having already been used.
         EXPECT_TRUE(updater::set_game_language(up, s, "ru").has_value());
       },
       [&] {
         // Planned for "ru" (and then switched by itself: the version is current).
         EXPECT_EQ(with_shared([](updater::UpdaterShared& s) { return s.selected_overlays; }),
                   std::vector<std::string>{"lang.ru"});
       }},
      {"an overlay switch while the index loses a file",
       [&] {
         installed();
         ASSERT_TRUE(run_task(updater::check_and_autostart(up)).has_value());
         wait_idle();
       },
       [](updater::Updater up) -> runtime::Task<void> {
         Settings record;
         record.install_dir = updater::updater_install_dir(*up.shared).string();
         record.game_language = updater::current_game_language(up);
         auto applied = updater::apply_updater_settings(up, record, {"dxvk"});
         EXPECT_TRUE(applied.has_value() && applied->switched);
         co_return;
       },
       [&](updater::UpdaterShared& s) {
         // As a verification that found "a" broken leaves the record.
         s.index.files.erase("a");
         // The generation moves along with the index, so the held switch can be told apart from
         // the record now in force.
         ++s.plan_generation;
       },
       [&] { EXPECT_EQ(pending_paths(), std::vector<std::string>{"a"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(install_dir);
    with_shared([](updater::UpdaterShared& s) {
      updater::UpdaterShared fresh;
      fresh.install_dir = s.install_dir;
      // The generation goes on counting and does not restart, so a result belonging to the row
      // before cannot match the new record.
      fresh.plan_generation = s.plan_generation + 1;
      s = std::move(fresh);
    });
    // arrange() may run a whole plan, which has to finish, so no gate may be in place until it has
    // returned.
    hooks->file_size = nullptr;
    c.arrange();
    Gate gate;
    hooks->file_size = [&gate](const std::filesystem::path& path) {
      gate.hold();
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      return ec ? std::nullopt : std::optional<std::uint64_t>(size);
    };
    auto working = asio::co_spawn(runtime::strand(), c.work(up), asio::use_future);
    gate.wait_held();
    // Needs the lock, which is free only because the held work does not keep it.
    with_shared(c.change);
    gate.release();
    ASSERT_EQ(working.wait_for(30s), std::future_status::ready);
    working.get();
    wait_idle();
    c.check();
    hooks->file_size = nullptr;
  }
}

}  // namespace
}  // namespace krvn::updater_test
