/*
 * Runs wait_for_process against real forked children and checks the three results: ended, timed
 * out and not opened. The wait must leave the child unreaped, since has_exited collects it
 * afterwards and would fail otherwise.
 */
#include "wait_pid.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace krvn::bootstrap {
namespace {

using namespace std::chrono_literals;

// The 5 s are only a ceiling; a child that ends sooner ends the wait.
constexpr WaitTimings kShort{5000ms, 1ms};

// A child that ends after `life`; the caller reaps it.
pid_t start_child(std::chrono::milliseconds life) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers inherited from the test
  // program.
  if (pid == 0) {
    ::usleep(static_cast<useconds_t>(life.count() * 1000));
    ::_exit(0);
  }
  return pid;
}

bool has_exited(pid_t pid) {
  int status = 0;
  // WNOHANG gives 0 while the child runs. Success also reaps it, so a second call would return
  // false.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(WaitForProcess, ReturnsOnceTheProcessHasEnded) {
  const pid_t child = start_child(200ms);
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_for_process(static_cast<std::uint32_t>(child), kShort), WaitResult::kEnded);
  EXPECT_TRUE(has_exited(child));
}

TEST(WaitForProcess, AZombieCountsAsEnded) {
  const pid_t child = start_child(0ms);
  ASSERT_GT(child, 0);
  // Left unreaped: the process table still names it, but it has ended.
  siginfo_t info{};
  // Blocks until the child has ended, and WNOWAIT leaves it a zombie for the call below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(wait_for_process(static_cast<std::uint32_t>(child), kShort), WaitResult::kEnded);
  EXPECT_TRUE(has_exited(child));
}

TEST(WaitForProcess, GivesUpAtTheLimit) {
  const pid_t child = start_child(60000ms);
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_for_process(static_cast<std::uint32_t>(child), {50ms, 1ms}),
            WaitResult::kTimedOut);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(WaitForProcess, AnIdThatNamesNoProcessIsNotWaitedFor) {
  const pid_t gone = start_child(0ms);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The first id was freed by the waitpid above. 4294967295 would be -1 as a pid_t, which, like 0,
  // addresses groups of processes in kill and waitpid.
  for (const std::uint32_t pid : {static_cast<std::uint32_t>(gone), 0u, 4294967295u}) {
    EXPECT_EQ(wait_for_process(pid, kShort), WaitResult::kNotOpened) << pid;
  }
}

}  // namespace
}  // namespace krvn::bootstrap
