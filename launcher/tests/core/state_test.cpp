#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/fs.hpp"
#include "core/refresh_signal.hpp"
#include "core/runtime.hpp"
#include "shell/state.hpp"
#include "session/state.hpp"
#include "updater/handle.hpp"
#include "testing/temp_home.hpp"
#include "core/tray_state.hpp"

namespace krvn {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<updater::Updater> make_updater() {
  return std::make_shared<updater::Updater>(
      updater::make_updater(nullptr, api::ApiClient{}, updater::UpdaterShared{}, 0));
}

// Runs a task on the runtime and waits for its value.
template <class T>
T run_task(runtime::Task<T> task) {
  auto future = asio::co_spawn(runtime::strand(), std::move(task), asio::use_future);
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

TEST(StateRegistry, LendsRegisteredValuesAndNothingForTheOthers) {
  shell::StateRegistry registry;
  Config config;
  config.game_host = "127.0.0.1";
  api::ApiClient api;
  api.api_base = "http://127.0.0.1";
  auto state = std::make_shared<AppState>(config, api, make_updater());
  ASSERT_TRUE(registry.manage(state));
  // Registered once: a second value of the same type is refused and the first stays.
  EXPECT_FALSE(
      registry.manage(std::make_shared<AppState>(Config{}, api::ApiClient{}, make_updater())));
  EXPECT_EQ(registry.try_get<AppState>(), state);
  EXPECT_EQ(registry.try_get<AppState>()->config.game_host, "127.0.0.1");
  // The tray after a failed build: the lookup yields nothing and callers skip their work.
  EXPECT_EQ(registry.try_get<TrayState>(), nullptr);
  EXPECT_EQ(registry.try_get<RefreshSignal>(), nullptr);
}

TEST(AppStateLocks, StartEmptyAndYieldNeutralValuesWhenPoisoned) {
  AppState state(Config{}, api::ApiClient{}, make_updater());
  EXPECT_FALSE(state.tokens.get().has_value());
  EXPECT_FALSE(state.login_address.get().has_value());
  EXPECT_FALSE(state.launcher_policy.get().has_value());
  EXPECT_FALSE(state.relay.get().has_value());

  state.tokens.set(api::TokenPair{"a", "r"});
  EXPECT_EQ(state.tokens.get()->access, "a");
  // A holder that ends abnormally: the player then counts as signed out, nothing ends.
  EXPECT_THROW(state.tokens.update([](auto&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(state.tokens.get().has_value());
  state.tokens.set(api::TokenPair{"b", "r"});
  EXPECT_FALSE(state.tokens.get().has_value());
}

TEST(UpdaterState, PoisonedStatusLockReadsAsErrorAndEmptyFolder) {
  auto up = make_updater();
  {
    auto guard = up->shared->lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->state.kind = updater::UpdateState::Kind::Running;
    (*guard)->install_dir = "/games/wot";
  }
  EXPECT_EQ(updater::current_update_state(*up->shared).kind, updater::UpdateState::Kind::Running);
  // A holder that leaves by an exception poisons the lock for good.
  EXPECT_THROW(
      {
        auto guard = up->shared->lock();
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(updater::current_update_state(*up->shared), updater::UpdateState::error("poisoned"));
  EXPECT_TRUE(updater::updater_install_dir(*up->shared).empty());
  auto locked = updater::lock_update_status(*up->shared);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().display(), "updater state poisoned");
}

TEST(UpdaterState, InstalledIndexDecidesTheStartState) {
  testing::TempHome home;
  const auto dir = home.path() / "client";
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(updater::load_index(dir).version.has_value());
  ASSERT_TRUE(common::atomic_write(dir / "installed.json", R"({"files":{}})").has_value());
  EXPECT_FALSE(updater::load_index(dir).version.has_value());
  ASSERT_TRUE(common::atomic_write(dir / "installed.json", R"({"version":"1.2"})").has_value());
  EXPECT_TRUE(updater::load_index(dir).version.has_value());
  ASSERT_TRUE(common::atomic_write(dir / "installed.json", "{corrupt").has_value());
  EXPECT_FALSE(updater::load_index(dir).version.has_value());
}

TEST(RefreshSignalTest, StoresOneWakeUpWhenNobodyWaits) {
  RefreshSignal signal;
  signal.wake();
  signal.wake();  // several wakes while nobody waits count as one
  EXPECT_TRUE(run_task(signal.wait_for(5s)));
  EXPECT_FALSE(run_task(signal.wait_for(30ms)));
}

TEST(RefreshSignalTest, WakesAWaitingTaskBeforeItsTimeout) {
  RefreshSignal signal;
  RefreshSignal clone = signal;  // the watch task holds a clone
  auto waiting = asio::co_spawn(runtime::strand(), clone.wait_for(60s), asio::use_future);
  // Wake repeatedly until the waiter has registered; spare wake-ups stay stored as one.
  while (waiting.wait_for(10ms) != std::future_status::ready) signal.wake();
  EXPECT_TRUE(waiting.get());
  signal.try_take();
  EXPECT_FALSE(signal.try_take());
}

// Every wake-up is seen once, also when it lands while a waiter's timer fires or while it races
// a second signal: the waits that lose such a race must not take the permit with them.
TEST(RefreshSignalTest, NoWakeUpIsLostToATimerOrASecondSignal) {
  using namespace asio::experimental::awaitable_operators;
  RefreshSignal a;
  RefreshSignal b;
  struct Case {
    const char* name;
    bool raced;                                // b is woken every other round
    std::function<runtime::Task<int>()> wait;  // the wake-ups one wait takes
  };
  const std::vector<Case> cases = {
      {"one signal with a short timeout", false,
       [&]() -> runtime::Task<int> { co_return (co_await a.wait_for(1ms)) ? 1 : 0; }},
      {"two signals raced", true,
       [&]() -> runtime::Task<int> {
         co_await (a.wait_rung(1ms) || b.wait_rung(1ms));
         co_return int{a.try_take()} + int{b.try_take()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    auto waiter = asio::co_spawn(
        runtime::strand(),
        [&]() -> runtime::Task<void> {
          while (!stop) taken += co_await c.wait();
        },
        asio::use_future);
    for (int round = 1; round <= 200; ++round) {
      // Wakes land at varied points of the 1 ms timer.
      std::this_thread::sleep_for(std::chrono::microseconds(137 * (round % 11)));
      (c.raced && round % 2 == 0 ? b : a).wake();
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (taken < round && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (taken != round) {
        ADD_FAILURE() << "wake-up " << round << " was lost";
        break;
      }
    }
    stop = true;
    waiter.get();
  }
}

// A wait that ended without a wake-up (its timer won, or the other signal of a race rang) must
// leave the signal able to wake the next waiter at once, not only at that waiter's timeout.
TEST(RefreshSignalTest, AWaitThatEndedWithoutAWakeUpLeavesTheSignalWorking) {
  using namespace asio::experimental::awaitable_operators;
  RefreshSignal a;
  RefreshSignal b;
  EXPECT_FALSE(run_task(a.wait_for(2ms)));
  b.wake();
  run_task([&]() -> runtime::Task<void> { co_await (a.wait_rung(60s) || b.wait_rung(60s)); }());
  EXPECT_TRUE(b.try_take());
  for (RefreshSignal* signal : {&a, &b}) {
    auto waiting = asio::co_spawn(runtime::strand(), signal->wait_for(60s), asio::use_future);
    std::this_thread::sleep_for(20ms);  // the waiter is parked on the signal
    signal->wake();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
  }
}

TEST(RefreshLock, HasOneHolderAtATime) {
  AppState state(Config{}, api::ApiClient{}, make_updater());
  auto first = run_task(state.refresh_lock.lock());
  ASSERT_TRUE(first.owns());
  EXPECT_FALSE(state.refresh_lock.try_lock().owns());

  auto second = asio::co_spawn(runtime::strand(), state.refresh_lock.lock(), asio::use_future);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  first.release();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto held = second.get();
  EXPECT_TRUE(held.owns());
  held.release();
  EXPECT_TRUE(state.refresh_lock.try_lock().owns());
}

}  // namespace
}  // namespace krvn
