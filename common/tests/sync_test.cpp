/*
 * Tests two thread helpers: a locked value that becomes unusable once an update throws, and a
 * signal that stores at most one wake-up. The single-threaded tests fix the exact rules, and the
 * others run real threads and check results after joining them.
 */
#include "common/sync.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace krvn::common {
namespace {

using namespace std::chrono_literals;

// Long enough never to expire on a loaded machine; the wake-up ends the wait far sooner.
constexpr auto kNoExpiry = 10s;

TEST(Poisonable, HoldsAndUpdatesTheValue) {
  Poisonable<std::string> p("a");
  EXPECT_EQ(p.get(), "a");
  p.set("b");
  EXPECT_EQ(p.update([](std::string& s) {
    s += "c";
    return s.size();
  }),
            2u);
  EXPECT_EQ(p.get(), "bc");
  EXPECT_FALSE(p.poisoned());
}

// The exception still reaches the caller, and from then on reads give an empty value while writes
// are ignored.
TEST(Poisonable, ThrowingUpdatePoisonsForGood) {
  Poisonable<std::string> p("kept");
  EXPECT_THROW(p.update([](std::string& s) {
    s = "half";
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(p.poisoned());
  EXPECT_EQ(p.get(), "");  // neutral value, not the half-written one

  p.set("dropped");
  EXPECT_EQ(p.get(), "");

  bool ran = false;
  EXPECT_EQ(p.update([&](std::string& s) {
    ran = true;
    // The added 1 tells the cases apart: running on an empty string would return 1, so 0 shows
    // that the function was skipped.
    return s.size() + 1;
  }),
            0u);
  p.update([&](std::string&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(p.get(), "");
}

TEST(Poisonable, UpdatesFromManyThreadsAreNotLost) {
  Poisonable<int> p(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The increment is a read followed by a write, so without mutual exclusion some of the 4 ×
      // 1000 updates could be lost.
      for (int i = 0; i < 1000; ++i) p.update([](int& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.get(), 4000);
}

TEST(WakeSignal, StoresAtMostOneWakeUp) {
  WakeSignal s;
  EXPECT_FALSE(s.wait_for(5ms));
  s.wake();
  // The second call adds nothing while a wake-up is stored, so the second wait below times out.
  s.wake();
  EXPECT_TRUE(s.wait_for(5ms));
  EXPECT_FALSE(s.wait_for(5ms));

  s.wake();
  s.wake();
  EXPECT_TRUE(s.try_take());
  EXPECT_FALSE(s.try_take());
  EXPECT_FALSE(s.wait_for(0ms));
}

TEST(WakeSignal, WaitReturnsOnAStoredWakeUp) {
  WakeSignal s;
  s.wake();
  s.wait();
  EXPECT_FALSE(s.try_take());
}

TEST(WakeSignal, WakesAWaitingThread) {
  WakeSignal s;
  // A plain bool is enough, because it is read after join(), which orders the waiter's write
  // before the read.
  bool woken = false;
  std::thread waiter([&] { woken = s.wait_for(kNoExpiry); });
  std::this_thread::sleep_for(10ms);  // usually lets the waiter block first; either order works
  s.wake();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(s.try_take());

  std::thread blocking([&] { s.wait(); });
  std::this_thread::sleep_for(10ms);
  s.wake();
  blocking.join();
  EXPECT_FALSE(s.try_take());
}

TEST(WakeSignal, EachWakeUpReleasesOneWaiter) {
  WakeSignal s;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (s.wait_for(kNoExpiry)) ++woken;
    });
  }
  s.wake();
  // The second wake may be taken before or after the first waiter wakes; both get through.
  while (woken.load() < 1) std::this_thread::sleep_for(1ms);
  // Two wakes in a row could merge into one and leave a waiter to expire after 10 seconds. The
  // loop above therefore waits until the first has been taken.
  s.wake();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(s.try_take());
}

}  // namespace
}  // namespace krvn::common
