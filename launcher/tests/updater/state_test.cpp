/*
 * Checks the update state machine, the progress arithmetic and the rule that a job never begins
 * inside the code that starts it. State changes go through set_update_state, which sends an event
 * through the sink, logs the change and may wake an idle waiter; the tests read these effects back
 * from the recording sink, the log capture and idle_signal. resting_state and the progress helpers
 * are checked by their return values. The job test needs no updater and runs its tasks on the
 * runtime alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/log_capture.hpp"
#include "updater/job.hpp"
#include "updater/progress.hpp"
#include "updater_fixture.hpp"

namespace krvn::updater_test {
namespace {

class StateMachine : public UpdaterTest {};

TEST_F(StateMachine, EveryCallSendsTheEventAndOnlyChangesAreLogged) {
  logging::CaptureForTest capture;
  with_shared([&](updater::UpdaterShared& s) {
    updater::set_update_state(up, s, UpdateState::of(Kind::Ready));
    // The repeated Ready sends a second event but logs nothing, so five calls give five events and
    // four log lines. A new version within UpdateAvailable does count as a change.
    updater::set_update_state(up, s, UpdateState::of(Kind::Ready));
    updater::set_update_state(up, s, UpdateState::available("a"));
    updater::set_update_state(up, s, UpdateState::available("b"));
    updater::set_update_state(up, s, UpdateState::error("say \"no\""));
  });
  EXPECT_EQ(sink->states(), (std::vector<std::string>{
                                R"({"state":"Ready"})", R"({"state":"Ready"})",
                                R"({"state":"UpdateAvailable","version":"a"})",
                                R"({"state":"UpdateAvailable","version":"b"})",
                                R"({"message":"say \"no\"","state":"Error"})"}));
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "updater: NotInstalled → Ready",
                          "updater: Ready → UpdateAvailable { version: \"a\" }",
                          "updater: UpdateAvailable { version: \"a\" } → UpdateAvailable { version: \"b\" }",
                          "updater: UpdateAvailable { version: \"b\" } → Error { message: \"say \\\"no\\\"\" }"}));
}

TEST_F(StateMachine, IdleWaiterWakesOnlyWhenABusyStateEnds) {
  struct Step {
    Kind from;
    Kind to;
    bool wakes;
  };
  const Step steps[] = {{Kind::Running, Kind::Ready, true},
                        {Kind::Downloading, Kind::Error, true},
                        {Kind::Downloading, Kind::Verifying, false},
                        {Kind::Ready, Kind::Paused, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(UpdateState::of(step.from).debug() + " -> " + UpdateState::of(step.to).debug());
    // Takes any signal left from before, so that the check at the end of the row sees only what
    // this step sent.
    while (up.idle_signal->try_take()) {
    }
    with_shared([&](updater::UpdaterShared& s) {
      s.state = UpdateState::of(step.from);
      s.idle_waiter = true;
      updater::set_update_state(up, s, UpdateState::of(step.to));
      // The wake uses up the flag: a waiter is signalled once and must register again. Downloading
      // to Verifying goes from busy to busy, so the waiter stays registered.
      EXPECT_EQ(s.idle_waiter, !step.wakes);
    });
    EXPECT_EQ(up.idle_signal->try_take(), step.wakes);
  }
  // Without a waiter nobody is woken.
  with_shared([&](updater::UpdaterShared& s) {
    s.state = UpdateState::of(Kind::Running);
    s.idle_waiter = false;
    updater::set_update_state(up, s, UpdateState::of(Kind::Ready));
  });
  EXPECT_FALSE(up.idle_signal->try_take());
}

TEST_F(StateMachine, RestingState) {
  with_shared([&](updater::UpdaterShared& s) {
    EXPECT_EQ(updater::resting_state(s), UpdateState::of(Kind::NotInstalled));
    s.pending = {manifest_file("a", "x")};
    // Pending files alone do not make a client installed; without an index version the answer
    // stays NotInstalled.
    EXPECT_EQ(updater::resting_state(s), UpdateState::of(Kind::NotInstalled));
    s.index.version = "1";
    // With a version but no effective manifest there is no version to offer, so the pending file
    // does not yet count as an update.
    EXPECT_EQ(updater::resting_state(s), UpdateState::of(Kind::Ready));
    s.effective = api::Manifest{};
    s.effective->version = "2";
    EXPECT_EQ(updater::resting_state(s), UpdateState::available("2"));
  });
}

TEST(Progress, SmoothingEtaAndTruncation) {
  EXPECT_EQ(updater::smooth_speed(0, 1000), 1000);
  // The first sample is taken whole; later ones are blended, here 0.7 * 1000 + 0.3 * 2000 = 1300.
  EXPECT_DOUBLE_EQ(updater::smooth_speed(1000, 2000), 1300);
  EXPECT_EQ(updater::eta_seconds(10, 100, 0), std::nullopt);
  EXPECT_EQ(updater::eta_seconds(100, 100, 5), std::nullopt);
  // 90 bytes left at 20 per second are 4.5 seconds, cut to 4. Zero speed or nothing left gives no
  // estimate.
  EXPECT_EQ(updater::eta_seconds(10, 100, 20), std::optional<std::uint64_t>(4));
  EXPECT_EQ(updater::speed_to_u64(-1), 0u);
  EXPECT_EQ(updater::speed_to_u64(std::nan("")), 0u);
  // Too large a value is held at the maximum, and negative or NaN speeds become 0, because casting
  // a double outside the integer's range is undefined in C++.
  EXPECT_EQ(updater::speed_to_u64(1e30), UINT64_MAX);
  EXPECT_EQ(updater::speed_to_u64(12.9), 12u);
}

TEST_F(StateMachine, ProgressPayloadIsInNameOrder) {
  up.progress->downloaded = 10;
  up.progress->total = 30;
  updater::emit_progress(up, "download", 5);
  // The eta is (30 - 10) / 5 = 4. The exact string also pins the key order.
  EXPECT_EQ(sink->events().back().payload,
            R"({"current_file":"","downloaded":10,"eta_s":4,"phase":"download","speed_bps":5,"total":30})");
}

// Jobs are started while the updater lock is held; a first step that ran inside the starter,
// on its thread, would take that lock again on that thread. Whatever the executor does, the
// task begins elsewhere or later.
TEST(JobStart, TheTaskNeverBeginsInsideTheStarter) {
  std::atomic<bool> starting{false};
  std::thread::id starter_thread;
  std::atomic<int> began_inside{0};
  // starter_thread is a plain variable, so the starter writes it before setting the flag, and it
  // is read here only after the flag was seen as true.
  auto inside = [&] { return starting.load() && std::this_thread::get_id() == starter_thread; };
  auto starter = [&]() -> runtime::Task<void> {
    starter_thread = std::this_thread::get_id();
    starting = true;
    auto job = updater::spawn_job([&]() -> runtime::Task<void> {
      began_inside += inside() ? 1 : 0;
      co_return;
    });
    auto result = updater::spawn_with_result<int>([&]() -> runtime::Task<int> {
      began_inside += inside() ? 1 : 0;
      co_return 7;
    });
    starting = false;
    // Both jobs refer to locals of this test, so the starter waits for them to end before run_task
    // can return.
    co_await job->wait();
    co_await result.end->wait();
    EXPECT_EQ(**result.value, 7);
  };
  run_task(starter());
  EXPECT_EQ(began_inside.load(), 0);
}

}  // namespace
}  // namespace krvn::updater_test
