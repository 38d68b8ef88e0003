#include "platform/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "common/record.hpp"
#include "platform/disk.hpp"
#include "testing/temp_home.hpp"

namespace krvn::platform {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() {
    std::filesystem::create_directories(game_);
    std::filesystem::copy_file(KRVN_FAKEGAME_BIN, game_ / "Korvane.exe");
  }
  void script(const std::string& text) { std::ofstream(game_ / "fakegame.script") << text; }
  common::Json record() {
    std::ifstream in(game_ / "fakegame.json");
    return common::Json::parse(in);
  }

  krvn::testing::TempHome home_;
  std::filesystem::path game_ = home_.path() / "My Game";
};

TEST_F(ProcessTest, StartsWithFolderArgsAndAddedEnvironment) {
  home_.set_env("KRVN_TEST_INHERITED", "yes");
  home_.set_env("DXVK_LOG_LEVEL", "info");
  script("log started\nexit 0\n");
  auto child = ChildProcess::start({game_ / "Korvane.exe", game_, {"-a", "b c", ""},
                                    {{"DXVK_LOG_LEVEL", "none"}, {"DXVK_LOG_PATH", "none"}}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid(), 0u);
  ASSERT_EQ(child->wait(), 0);
  const auto r = record();
  EXPECT_EQ(r["argv"], common::Json({"-a", "b c", ""}));
  EXPECT_EQ(r["cwd"], game_.string());
  EXPECT_EQ(r["env"]["KRVN_TEST_INHERITED"], "yes");
  EXPECT_EQ(r["env"]["DXVK_LOG_LEVEL"], "none");  // replaced, not doubled
  EXPECT_EQ(r["env"]["DXVK_LOG_PATH"], "none");
  EXPECT_EQ(r["pid"], child->pid());
}

// The game must not hold the launcher's connections and files (curl's sockets are not
// close-on-exec) after the launcher has let go of them.
TEST_F(ProcessTest, TheProgramGetsOnlyTheStandardStreams) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inherited, 3);
  ASSERT_GE(sock, 3);
  script("exit 0\n");
  auto child = ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
  ::close(inherited);
  ::close(sock);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->wait(), 0);
  const auto r = record();
  ASSERT_TRUE(r["fds"].is_array()) << r.dump();
  for (const auto& fd : r["fds"]) EXPECT_LT(fd.get<int>(), 3) << r["fds"].dump();
}

// A wait can be called off from another thread; the program runs on, and a later wait still
// sees its end.
TEST_F(ProcessTest, ACancelledWaitLeavesTheProgramRunning) {
  script("sleep 60000\nexit 4\n");
  auto child = ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
  ASSERT_TRUE(child) << child.error();
  WaitCancel cancel;
  std::thread firing([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.fire();
  });
  const auto waited = child->wait(cancel);
  firing.join();
  EXPECT_FALSE(waited.has_value());
  EXPECT_EQ(::kill(static_cast<pid_t>(child->pid()), 0), 0) << "the program was ended";
  // Fired once, it stays fired.
  EXPECT_FALSE(child->wait(cancel).has_value());
  ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
  EXPECT_EQ(child->wait(), -SIGKILL);
}

// Runs `fn` while every descriptor is taken.
template <class F>
auto with_no_free_descriptor(F fn) {
  // A few taken first, as in a launcher that has opened its files and sockets: a limit of 3
  // would refuse even the descriptors that a start closes in the program.
  int taken[4];
  for (int& fd : taken) fd = ::dup(0);
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  EXPECT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto result = fn();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const int fd : taken) ::close(fd);
  return result;
}

// A cancel signal made while every descriptor is taken (so it has none of its own).
std::unique_ptr<WaitCancel> cancel_without_descriptor() {
  auto cancel = with_no_free_descriptor([] { return std::make_unique<WaitCancel>(); });
  EXPECT_LT(cancel->fd(), 0) << "the signal got a descriptor after all";
  return cancel;
}

// Without a descriptor for its signal, a wait still waits: a running game is not taken for
// ended, and firing still calls the wait off.
TEST_F(ProcessTest, AWaitWhoseSignalHasNoDescriptorStillWaits) {
  script("sleep 200\nexit 5\n");
  auto ending = ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
  ASSERT_TRUE(ending) << ending.error();
  auto unfired = cancel_without_descriptor();
  const auto seen = ending->wait(*unfired);
  ASSERT_TRUE(seen.has_value()) << "called off without a fire";
  EXPECT_EQ(*seen, 5);

  script("sleep 60000\nexit 0\n");
  auto running = ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
  ASSERT_TRUE(running) << running.error();
  auto cancel = cancel_without_descriptor();
  std::thread firing([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel->fire();
  });
  const auto waited = running->wait(*cancel);
  firing.join();
  EXPECT_FALSE(waited.has_value()) << "the running game was taken for ended";
  EXPECT_EQ(::kill(static_cast<pid_t>(running->pid()), 0), 0) << "the program was ended";
  ::kill(static_cast<pid_t>(running->pid()), SIGKILL);
  EXPECT_EQ(running->wait(), -SIGKILL);
}

bool reaped(std::uint32_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG) != 0 && errno == ECHILD;
}

// Started while no descriptor is free for following it: the program runs, so it is ours to
// follow by its pid: its end and exit code are seen, a cancelled wait leaves it running, and
// it is reaped, never left a zombie.
TEST_F(ProcessTest, AProgramStartedWithoutADescriptorForItIsStillFollowed) {
  const auto start = [this] {
    return with_no_free_descriptor(
        [this] { return ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}}); });
  };
  script("sleep 200\nexit 7\n");
  auto ending = start();
  ASSERT_TRUE(ending) << "reported as not started: " << ending.error();
  EXPECT_EQ(ending->wait(), 7);
  EXPECT_TRUE(reaped(ending->pid()));

  script("sleep 60000\nexit 0\n");
  auto running = start();
  ASSERT_TRUE(running) << running.error();
  WaitCancel cancel;
  std::thread firing([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.fire();
  });
  const auto waited = running->wait(cancel);
  firing.join();
  EXPECT_FALSE(waited.has_value()) << "the running game was taken for ended";
  EXPECT_EQ(::kill(static_cast<pid_t>(running->pid()), 0), 0) << "the program was ended";
  ::kill(static_cast<pid_t>(running->pid()), SIGKILL);
  EXPECT_EQ(running->wait(), -SIGKILL);
  EXPECT_TRUE(reaped(running->pid()));
}

// A process started by someone else: its end is seen, its exit code is not ours to read.
TEST_F(ProcessTest, FollowsAProcessItDidNotStart) {
  script("sleep 300\nexit 0\n");
  auto started = ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
  ASSERT_TRUE(started) << started.error();
  auto followed = ChildProcess::follow(started->pid());
  ASSERT_TRUE(followed) << followed.error();
  WaitCancel never;
  const auto seen = followed->wait(never);
  ASSERT_TRUE(seen.has_value()) << "the end was not seen";
  EXPECT_FALSE(seen->has_value());
  EXPECT_EQ(started->wait(), 0);
  EXPECT_FALSE(ChildProcess::follow(0x7ffffff0u));
}

TEST_F(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::int32_t code;
  } cases[] = {{"exit 3\n", 3}, {"exit 255\n", 255}, {"signal 15\n", -15}, {"signal 9\n", -9}};
  for (const auto& c : cases) {
    script(c.script);
    auto child = ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), c.code) << c.script;
  }
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemText) {
  auto missing = ChildProcess::start({game_ / "WorldOfTanks.exe", game_, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad_dir = ChildProcess::start({game_ / "Korvane.exe", game_ / "gone", {}, {}});
  EXPECT_FALSE(bad_dir);
}

TEST(Disk, FreeSpaceWalksUpToAnExistingFolder) {
  krvn::testing::TempHome home;
  const auto here = free_space_near(home.path());
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  EXPECT_TRUE(free_space_near(home.path() / "a" / "b" / "c"));
  EXPECT_FALSE(free_space_near(""));
  EXPECT_FALSE(free_space_near("surely-missing-relative-name"));
}

TEST(Disk, FolderUri) {
  EXPECT_EQ(folder_uri("/opt/My Game"), "file:///opt/My%20Game/");
  EXPECT_EQ(folder_uri("/opt/x/"), "file:///opt/x/");
  EXPECT_EQ(folder_uri("/opt/Игра#1"), "file:///opt/%D0%98%D0%B3%D1%80%D0%B0%231/");
}

}  // namespace
}  // namespace krvn::platform
