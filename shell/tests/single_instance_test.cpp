/*
 * Checks that one program per key runs at a time and that a later start passes its arguments on.
 * The first tests do this with real processes: Peer spawns the peer program with a key and a
 * report path, the test waits for the peer's ".ready" file, starts another with the same key, and
 * then compares exit codes and the JSON report. The last two tests call InstanceServer::claim and
 * hand_over inside the test process, where a claimed server holds its key for as long as the
 * object lives.
 */
#include "shell/single_instance.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace krvn::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started peer process, killed at the end of the test if it still runs.
class Peer {
 public:
  Peer(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv_text = {KRVN_INSTANCE_PEER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once argv_text is complete. Adding a string later could move the
    // others and leave these pointers dangling.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder changes in the child only, so the test process keeps its own while the peer sees
    // `cwd` as its working folder.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = posix_spawn(&pid_, KRVN_INSTANCE_PEER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error and leaves the pid unspecified on failure, so it is reset to
    // the value that started() and the destructor take as "no process".
    if (rc != 0) pid_ = -1;
  }
  ~Peer() {
    // Once wait_exit has a code, the child is reaped and its pid may belong to another process, so
    // it must not be signalled.
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  // Polls every 10 ms and gives nullopt when the process still runs at the deadline. The code is
  // kept, so a later call returns it without waiting for a child that is already reaped.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_code_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // A peer ended by a signal gets 128 plus its number, for example 137 for SIGKILL (9), so
        // it cannot pass for an exit with 0.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A missing file gives null and malformed text a discarded value; the parser does not throw.
nlohmann::json read_report(const fs::path& path) {
  auto bytes = common::read_file(path);
  return bytes ? nlohmann::json::parse(*bytes, nullptr, false) : nlohmann::json();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return home_.path() / name; }
  krvn::testing::TempHome home_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheFirstAndEnds) {
  const auto folder = file("second cwd");
  fs::create_directories(folder);
  Peer first({"pro.example.app", file("first.json").string()}, home_.path());
  ASSERT_TRUE(first.started());
  // Without this wait the second peer could win the race for the key and become the first instance
  // itself.
  ASSERT_TRUE(wait_for_file(file("first.json.ready"), 10s));

  Peer second({"pro.example.app", file("second.json").string(), "--open", "two words", ""}, folder);
  EXPECT_EQ(second.wait_exit(10s), 0);
  // The first peer ends with 0 only after its callback has written the report, so the file can be
  // read from here on. Its idle timer would give 3.
  EXPECT_EQ(first.wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(file("second.json.ready")));  // it never started up

  const auto report = read_report(file("first.json"));
  EXPECT_EQ(report["cwd"], folder.string());
  // The whole argument vector arrives, program path included, and the empty last argument is not
  // lost.
  EXPECT_EQ(report["args"],
            (nlohmann::json{KRVN_INSTANCE_PEER, "pro.example.app", file("second.json").string(),
                            "--open", "two words", ""}));
}

TEST_F(SingleInstanceTest, DifferentKeysRunSideBySide) {
  Peer a({"pro.example.app-a", file("a.json").string()}, home_.path());
  Peer b({"pro.example.app-b", file("b.json").string()}, home_.path());
  ASSERT_TRUE(wait_for_file(file("a.json.ready"), 10s));
  ASSERT_TRUE(wait_for_file(file("b.json.ready"), 10s));

  // Each key's later start reaches its own first instance.
  Peer to_b({"pro.example.app-b", file("unused.json").string(), "for-b"}, home_.path());
  EXPECT_EQ(to_b.wait_exit(10s), 0);
  EXPECT_EQ(b.wait_exit(10s), 0);
  EXPECT_EQ(read_report(file("b.json"))["args"].back(), "for-b");
  // A zero timeout still polls once, so this shows that the hand-over to b did not end a.
  EXPECT_FALSE(a.wait_exit(0ms));  // still running

  Peer to_a({"pro.example.app-a", file("unused.json").string(), "for-a"}, home_.path());
  EXPECT_EQ(to_a.wait_exit(10s), 0);
  EXPECT_EQ(a.wait_exit(10s), 0);
  EXPECT_EQ(read_report(file("a.json"))["args"].back(), "for-a");
}

TEST_F(SingleInstanceTest, TheLockIsFreeAgainOnceTheHolderIsGone) {
  std::vector<SecondStart> received;
  {
    auto server = InstanceServer::claim("lock-test", [](SecondStart) {});
    ASSERT_TRUE(server);
    ASSERT_TRUE(*server);
    auto again = InstanceServer::claim("lock-test", [](SecondStart) {});
    ASSERT_TRUE(again);
    // A held key is not an error: claim succeeds but gives a null server, so callers have to check
    // both levels.
    EXPECT_EQ(*again, nullptr);  // held
  }
  EXPECT_FALSE(hand_over("lock-test", SecondStart{{"x"}, "/"}, 1s));  // nobody listens
  auto server = InstanceServer::claim("lock-test", [](SecondStart) {});
  ASSERT_TRUE(server);
  EXPECT_NE(*server, nullptr);
}

TEST_F(SingleInstanceTest, KeysBecomeSafeDistinctFileNames) {
  std::vector<std::unique_ptr<InstanceServer>> servers;
  // Each of these keys gets a lock of its own, though some share their safe characters.
  const std::string keys[] = {"a/b", "a_b", "a b", "..", std::string(200, 'k')};
  // The servers stay in the vector, so all locks are held together. If two keys shared a lock, the
  // later claim would give null.
  for (const auto& key : keys) {
    auto server = InstanceServer::claim(key, [](SecondStart) {});
    ASSERT_TRUE(server) << key << ": " << server.error();
    ASSERT_NE(*server, nullptr) << key;
    servers.push_back(std::move(*server));
  }
  for (const auto& entry : fs::directory_iterator(*instance_dir())) {
    EXPECT_EQ(entry.path().parent_path(), *instance_dir());
  }
}

}  // namespace
}  // namespace krvn::shell
