// The launcher update install: its refusals, the hand-over to a fake bootstrap, and the
// launcher's own updater downloading, verifying and swapping a package signed with minisign.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "logging/log_capture.hpp"
#include "testing/package_fixture.hpp"
#include "testing/running_program.hpp"
#include "update_fixture.hpp"

namespace krvn::launcher_update_test {
namespace {

using namespace std::chrono_literals;

// The refusal when no description is kept. Several tests below also use it as proof that the
// install got past its earlier checks.
constexpr const char* kNoPending = "invalid state: no pending launcher update; call check first";

// Waits up to five seconds for `path` to exist.
bool appears(const fs::path& path) {
  // Uses the steady clock, so a change of the system time cannot stretch or cut the wait. It tests
  // for existence alone, so whoever creates the file has to make it appear complete.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    if (fs::exists(path)) return true;
  }
  return false;
}

class InstallTest : public LauncherUpdateTest {};

// A game process in the install folder is the next test's, with real processes.
TEST_F(InstallTest, RefusedOnlyWhileTheClientIsBusyOrAGameRuns) {
  struct Case {
    Kind state;
    const char* message;
  };
  // The states with work in progress and the running game have a message of their own. The
  // remaining rows expect kNoPending, which shows that their state did not stop the install.
  const Case cases[] = {
      {Kind::Downloading, "launcher_update_busy"},
      {Kind::Verifying, "launcher_update_busy"},
      {Kind::Running, "game_running"},
      // Everything else goes on to the install, which here has nothing to install.
      {Kind::Paused, kNoPending},
      {Kind::Ready, kNoPending},
      {Kind::NotInstalled, kNoPending},
      {Kind::UpdateAvailable, kNoPending},
      {Kind::Error, kNoPending},
  };
  for (const auto& c : cases) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
    SCOPED_TRACE((updater::UpdateState{c.state, ""}.name()));
    start({.client_state = c.state});
    const auto got = install();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(page_message(got.error()), c.message);
    // Nothing reaches the page before a refusal or a missing update.
    EXPECT_TRUE(progress_events().empty());
    app_.reset();
  }
}

// The game's own programs running from the install folder hold the install back; any other
// program there, the launcher itself above all, does not.
TEST_F(InstallTest, OnlyTheGameRunningFromTheInstallFolderRefuses) {
  struct Case {
    const char* label;
    const char* program;  // relative to the home folder
    const char* message;
  };
  // Name and folder have to match together: Korvane.exe in another folder does not block the
  // install, and neither does another program started from the install folder or below it.
  const Case cases[] = {
      {"the game", "game/Korvane.exe", "game_running"},
      {"the older game name", "game/WorldOfTanks.exe", "game_running"},
      {"the game of another folder", "other/Korvane.exe", kNoPending},
      {"the launcher kept in the install folder", "game/krvn-launcher", kNoPending},
      {"a helper program of the player", "game/tools/helper", kNoPending},
  };
  const fs::path game = home_.path() / "game";
  fs::create_directories(game);
  // Both executables lie in the folder; only the one started runs.
  for (const char* name : {"Korvane.exe", "WorldOfTanks.exe"}) {
    // Both names are copies of one binary, so nothing but the name and the place can tell the game
    // from the other programs.
    fs::copy_file(KRVN_FAKEGAME_BIN, game / name, fs::copy_options::overwrite_existing);
  }
  // The launcher lives in the install folder, with no bootstrap beside it.
  settings_.executable = game / "krvn-launcher";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path program = home_.path() / c.program;
    fs::create_directories(program.parent_path());
    fs::copy_file(KRVN_FAKEGAME_BIN, program, fs::copy_options::overwrite_existing);
    // Written before the program starts, to keep it alive well past the install call. If it ended
    // early, the game rows would meet kNoPending.
    write_file(program.parent_path() / "fakegame.script", "sleep 60000\n", fs::perms(0644));
    // Declared before the app starts and still in scope when install() looks for running programs.
    krvn::testing::RunningProgram running(program, std::nullopt, program.parent_path());
    start({.install_dir = game});
    const auto got = install();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(page_message(got.error()), c.message);
    app_.reset();
  }
  // This very process runs from its own folder, which holds no game.
  start({.install_dir = fs::read_symlink("/proc/self/exe").parent_path()});
  // /proc/self/exe links to the test program, so the install folder does hold a live process, yet
  // the answer is the missing update and not a running game.
  const auto own = install();
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(page_message(own.error()), kNoPending);
}

// The fake bootstrap writes to a temporary name and renames it at the end. appears() therefore
// cannot see a half-written file, and the comparison below reads the whole record.
TEST_F(InstallTest, HandsOverToTheBootstrapWithItsProcessIdAndExits) {
  // Records its arguments and working folder, then ends.
  write_file(bootstrap(),
             "#!/bin/sh\n"
             "out=\"$(dirname \"$0\")/started\"\n"
             "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd; } > \"$out.tmp\"\n"
             "mv \"$out.tmp\" \"$out\"\n",
             fs::perms(0755));
  logging::CaptureForTest log("info");
  start();
  // No check ran before and nothing is pending: the bootstrap fetches the package itself.
  const auto got = install();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Ends with code 0 and no restart request, unlike the launcher's own updater: from here on the
  // bootstrap carries the update.
  EXPECT_EQ(app_->wait_exit(5s), 0);
  EXPECT_FALSE(app_->restart_requested());

  // The bootstrap is a process of its own and may still be writing after the launcher has exited.
  ASSERT_TRUE(appears(launcher_dir() / "started"));
  // Two arguments are expected, the option and the process id, then the working folder. The id is
  // this test's own, because the app runs inside the test process.
  EXPECT_EQ(read_file(launcher_dir() / "started"),
            fmt::format("2\n--wait-pid\n{}\n{}\n", ::getpid(), launcher_dir().string()));
  // One event in the install phase with no total, since the launcher downloads nothing on this
  // path.
  EXPECT_EQ(progress_events(),
            std::vector<std::string>{R"({"downloaded":0,"total":null,"phase":"install"})"});
  EXPECT_TRUE(log.contains("bootstrapper started; exiting for update"));
}

TEST_F(InstallTest, ABootstrapThatCannotStartLeavesTheLauncherRunning) {
  // The file exists, so it is taken for the bootstrap, but it has no execute bit, so starting it
  // fails with error 13.
  write_file(bootstrap(), "#!/bin/sh\n", fs::perms(0644));
  start();
  const auto got = install();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            AppError::io("cannot start bootstrapper: Permission denied (os error 13)"));
  // The page sees the same text with the error kind put in front.
  EXPECT_EQ(page_message(got.error()),
            "io error: cannot start bootstrapper: Permission denied (os error 13)");
  // The install event goes out before the start is attempted, so the page has it even though the
  // attempt fails.
  ASSERT_TRUE(app_->wait_for_events(1, 5s));
  EXPECT_EQ(progress_events(),
            std::vector<std::string>{R"({"downloaded":0,"total":null,"phase":"install"})"});
  EXPECT_TRUE(app_->running());
}

// Packages signed by the minisign CLI, served with the update reply by the loopback API.
class SelfUpdateTest : public LauncherUpdateTest {
 protected:
  // Starts with an interpreter line and is accepted as a program, unlike the zip below. It is 34
  // bytes long, which is the size the progress events report.
  static constexpr std::string_view kNewLauncher = "#!/bin/sh\necho new launcher 0.2.0\n";

  // Makes two key pairs. "mine" signs both packages; of "other" just the public key is used, to
  // show that a valid signature by the wrong key is refused. Keys and signatures are kept as
  // base64 of the whole minisign file, the form in which the settings and the reply carry them.
  SelfUpdateTest() {
    const fs::path keys = home_.path() / "keys";
    fs::create_directories(keys);
    const auto mine = krvn::testing::make_minisign_keys(keys, "mine");
    const auto other = krvn::testing::make_minisign_keys(keys, "other");
    key_ = krvn::testing::base64_of_file(mine.public_key);
    other_key_ = krvn::testing::base64_of_file(other.public_key);

    const fs::path package = keys / "krvn-launcher";
    write_file(package, kNewLauncher, fs::perms(0644));
    signature_ =
        krvn::testing::base64_of_file(krvn::testing::minisign_sign(mine.secret_key, package));
    // The archive holds the very same launcher and gets a valid signature, so the test for a
    // runnable program is the one thing that can refuse it.
    const fs::path archive = keys / "pkg.zip";
    krvn::testing::make_zip(keys, archive, {"krvn-launcher"});
    zip_ = read_file(archive);
    zip_signature_ =
        krvn::testing::base64_of_file(krvn::testing::minisign_sign(mine.secret_key, archive));
  }

  // The update reply and the package behind it.
  void offer(std::string package, std::string signature) {
    // Gives no size, so a total in the progress events has to come from the download itself.
    reply(200, fmt::format(R"({{"version":"0.2.0","platforms":{{"linux-x86_64":)"
                           R"({{"url":"{}/pkg","signature":"{}"}}}}}})",
                           server_.base_url(), signature));
    serve(std::move(package));
  }
  void serve(std::string package) {
    // The download goes through the process-wide pool; a closed connection does not hold up
    // the server's end.
    server_.answer("GET", "/pkg", 200, std::move(package), {{"Connection", "close"}},
                   "application/octet-stream");
  }

  // The keys and signatures are base64 text; zip_ holds the archive's raw bytes, ready to serve.
  std::string key_, other_key_, signature_, zip_, zip_signature_;
};

TEST_F(SelfUpdateTest, InstallsAVerifiedPackageOverTheExecutableAndRestarts) {
  start({.pubkey = key_});
  offer(std::string(kNewLauncher), signature_);
  ASSERT_TRUE(check().has_value());
  // Starts capturing after the check, so the log holds the install's lines.
  logging::CaptureForTest log("info");
  const auto got = install();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(app_->wait_exit(5s), 0);
  // The new program lies at the same path, so the launcher asks to be started again, which the
  // bootstrap path does not do.
  EXPECT_TRUE(app_->restart_requested());

  EXPECT_EQ(read_file(executable()), kNewLauncher);
  // The download carries no file mode, so the installer has to provide the execute bits itself.
  EXPECT_EQ(fs::status(executable()).permissions() & fs::perms::all, fs::perms(0755));
  // The new program must not be left behind under its temporary name beside the executable.
  EXPECT_FALSE(fs::exists(launcher_dir() / "krvn-launcher.new"));
  EXPECT_TRUE(log.contains("launcher update 0.2.0 installed; restarting"));

  const auto events = progress_events();
  const std::string size = std::to_string(kNewLauncher.size());
  // At least three events: the opening one without a total, the finished download and the install
  // step. How many lie between depends on how the data arrives, so the first and the last two are
  // pinned, the latter with 34 of 34 bytes.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"({"downloaded":0,"total":null,"phase":"download"})");
  EXPECT_EQ(events[events.size() - 2],
            R"({"downloaded":)" + size + R"(,"total":)" + size + R"(,"phase":"download"})");
  EXPECT_EQ(events.back(),
            R"({"downloaded":)" + size + R"(,"total":)" + size + R"(,"phase":"install"})");
}

TEST_F(SelfUpdateTest, RefusesWhatTheKeyDoesNotVouchForAndKeepsTheLauncher) {
  std::string tampered(kNewLauncher);
  // Changes the last character before the newline, turning 0.2.0 into 0.2.1. The length stays the
  // same, so the size cannot give it away and the signature has to.
  tampered[tampered.size() - 2] = '1';
  struct Case {
    const char* label;
    std::string key;
    std::string served;
    std::string signature;
    std::string error;
  };
  // The rows fail at different points: the key does not belong to the signature, the content does
  // not match it, the signature is not minisign data, and last a correctly signed file that is no
  // program.
  const Case cases[] = {
      {"another key", other_key_, std::string(kNewLauncher), signature_,
       "update failed: signature: The signature was created with a different key than the one "
       "provided"},
      {"tampered package", key_, tampered, signature_,
       "update failed: signature: The signature verification failed"},
      {"not a signature", key_, std::string(kNewLauncher), "c2ln",
       "update failed: signature: Invalid encoding in minisign data"},
      {"signed but no program", key_, zip_, zip_signature_,
       "update failed: the package is not a program for this system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start({.pubkey = c.key});
    offer(c.served, c.signature);
    // The check passes in each row: it does not verify the package, so these refusals belong to
    // the install.
    ASSERT_TRUE(check().has_value());
    const auto got = install();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AppError::other(c.error));
    // A refusal must leave the old launcher usable: same content, same mode, no temporary file
    // beside it, and the app still running.
    EXPECT_EQ(read_file(executable()), kOldLauncher);
    EXPECT_EQ(fs::status(executable()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(launcher_dir() / "krvn-launcher.new"));
    EXPECT_TRUE(app_->running());
    EXPECT_FALSE(app_->restart_requested());
    app_.reset();
  }
}

TEST_F(SelfUpdateTest, AFailedInstallKeepsTheUpdateForTheNextAttempt) {
  start({.pubkey = key_});
  offer(std::string(kNewLauncher), signature_);
  ASSERT_TRUE(check().has_value());
  // Replaces the package after the check, so the kept description is valid and the download alone
  // fails.
  server_.answer("GET", "/pkg", 404, "");
  const auto failed = install();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AppError::other("update failed: download: HTTP 404 Not Found"));
  EXPECT_EQ(read_file(executable()), kOldLauncher);

  // Puts the package back but runs no second check, so the next install has to work from the
  // description that survived the failure.
  serve(std::string(kNewLauncher));
  ASSERT_TRUE(app_->wait_for_events(1, 5s));
  // Counts the failed attempt's events so that the second attempt can be found behind them. The
  // wait above makes sure that its first event has arrived.
  const std::size_t before = progress_events().size();
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(app_->wait_exit(5s), 0);
  // The second attempt starts its progress from zero again, with the total unknown.
  EXPECT_EQ(progress_events().at(before), R"({"downloaded":0,"total":null,"phase":"download"})");
  EXPECT_EQ(read_file(executable()), kNewLauncher);
}

TEST_F(SelfUpdateTest, ADownloadClientThatCannotBeMadeFailsTheUpdate) {
  // Replaces the factory for the download client before the app starts. The check still succeeds,
  // so it does not depend on this client.
  settings_.download_client = []() -> Result<http::HttpClient> {
    return std::unexpected(AppError::network("cannot start the HTTP client: no multi handle"));
  };
  start({.pubkey = key_});
  offer(std::string(kNewLauncher), signature_);
  ASSERT_TRUE(check().has_value());
  const auto got = install();
  ASSERT_FALSE(got.has_value());
  // The inner error keeps its own kind in the text, behind the prefix of a failed update.
  EXPECT_EQ(page_message(got.error()),
            "update failed: network error: cannot start the HTTP client: no multi handle");
  EXPECT_EQ(read_file(executable()), kOldLauncher);
  EXPECT_TRUE(app_->running());
}

TEST_F(SelfUpdateTest, WithoutContentLengthTheTotalComesOnlyWithTheInstallStep) {
  start({.pubkey = key_});
  offer(std::string(kNewLauncher), signature_);
  server_.on("GET", "/pkg", [](const httplib::Request&, httplib::Response& res) {
    // A chunked answer has no Content-Length. The 34 bytes come as two writes of 10 and 24, so
    // progress is reported without a known end.
    res.set_chunked_content_provider(
        "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
          sink.write(kNewLauncher.data(), 10);
          sink.write(kNewLauncher.data() + 10, kNewLauncher.size() - 10);
          sink.done();
          return true;
        });
  });
  ASSERT_TRUE(check().has_value());
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(app_->wait_exit(5s), 0);
  const auto events = progress_events();
  ASSERT_GE(events.size(), 2u);
  // Covers the events before the last one. Writing i + 1 < size avoids subtracting from an
  // unsigned count.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_NE(events[i].find(R"("total":null,"phase":"download")"), std::string::npos) << events[i];
  }
  const std::string size = std::to_string(kNewLauncher.size());
  // With the download complete, the bytes received serve as the total: 34 of 34.
  EXPECT_EQ(events.back(),
            R"({"downloaded":)" + size + R"(,"total":)" + size + R"(,"phase":"install"})");
}

TEST_F(SelfUpdateTest, APackageAboveTheLimitIsRefusedBeforeItIsHeld) {
  // The package has 34 bytes, so a limit of 8 is passed by a wide margin.
  settings_.max_package_bytes = 8;
  start({.pubkey = key_});
  offer(std::string(kNewLauncher), signature_);
  ASSERT_TRUE(check().has_value());
  const auto got = install();
  ASSERT_FALSE(got.has_value());
  // The message names the full 34 bytes and not the amount read when the limit was hit, so the
  // size was known from the answer's length.
  EXPECT_EQ(got.error(),
            AppError::other(fmt::format("update failed: download: package too large: {} bytes "
                                        "(limit 8)",
                                        kNewLauncher.size())));
  EXPECT_EQ(read_file(executable()), kOldLauncher);
}

}  // namespace
}  // namespace krvn::launcher_update_test

namespace krvn::launcher_update_test {
namespace {

TEST_F(SelfUpdateTest, RefusesADescriptionOfAnotherVersionThanTheOffer) {
  start({.pubkey = key_});
  offer(std::string(kNewLauncher), signature_);
  ASSERT_TRUE(check().has_value());
  // An overlapping check reported another version after this description was kept.
  pending()->kept.update([](PendingUpdate::Kept& kept) { kept.offered = "0.3.0"; });
  // The description still says 0.2.0 while `offered` now says 0.3.0. The install compares the two
  // instead of trusting that a kept description is current.
  const auto refused = install();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            AppError::invalid_state(
                "pending launcher update 0.2.0 is not the offered one; call check first"));
  EXPECT_EQ(read_file(executable()), kOldLauncher);
  // The mismatch is found before the download, so the package is not requested at all.
  EXPECT_TRUE(server_.requests_to("/pkg").empty());
}

}  // namespace
}  // namespace krvn::launcher_update_test
