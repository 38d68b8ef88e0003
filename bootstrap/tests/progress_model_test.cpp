/*
 * Takes the worker's messages from the channel to the finish call, with no window involved.
 * WorkerSender puts in Status, Progress and Done; on_tick drains them into the model's state and,
 * at Done or at a closed channel, hands the launch request and the outcome to the callback.
 * on_close may end the run earlier, but begin_install and end_install mark a swap it has to wait
 * for. wait_headless reads the same channel without a model, and the last tests check that
 * update_worker sends a Done even when its routine throws.
 */
#include "progress_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "bootstrap_fixture.hpp"
#include "entry.hpp"
#include "routine.hpp"
#include "testing/temp_home.hpp"
#include "ui_headless.hpp"

namespace krvn::bootstrap {
namespace {

using namespace std::chrono_literals;

// Scales done/total to 1000 and cuts the rest: 2 of 3 gives 666, not 667. Going past the total
// isn't capped (150 of 100 gives 1500), but a result too big for 32 bits stops at UINT32_MAX;
// multiplying UINT64_MAX by 1000 in 64 bits would wrap instead.
TEST(BarPosition, IsAThousandthsOfTheTotalTruncated) {
  struct Case {
    std::uint64_t done, total;
    std::uint32_t position;
  };
  for (const Case c :
       {Case{0, 100, 0}, Case{50, 100, 500}, Case{1, 3, 333}, Case{2, 3, 666}, Case{100, 100, 1000},
        Case{150, 100, 1500}, Case{UINT64_MAX, 1, UINT32_MAX}}) {
    EXPECT_EQ(bar_position(c.done, c.total), c.position) << c.done << "/" << c.total;
  }
}

// The model with its channel; records every finish call.
struct Harness {
  struct Finished {
    LaunchRequest request;
    UpdateOutcome outcome;
  };

  // Makes one channel and passes the pair on, so that the sender here and the receiver in the
  // model are its two ends.
  explicit Harness(ProgressModel::Timings timings = {}) : Harness(make_worker_channel(), timings) {}

  WorkerSender sender;
  // Declared before model, so it is ready before the callback can run and still there while the
  // model is destroyed.
  std::vector<Finished> finished;
  ProgressModel model;

 private:
  Harness(std::pair<WorkerSender, WorkerReceiver> channel, ProgressModel::Timings timings)
      : sender(std::move(channel.first)),
        model(
            std::move(channel.second), LaunchRequest{"/app", {"a", "b"}},
            [this](LaunchRequest r, const UpdateOutcome& o) {
              finished.push_back({std::move(r), o});
            },
            timings) {}
};

TEST(ProgressModel, StartsOnTheFirstStatusWithARunningMarquee) {
  Harness h;
  EXPECT_EQ(h.model.state().status, kCheckingStatus);
  EXPECT_TRUE(h.model.state().marquee);
  EXPECT_TRUE(h.model.state().timer_running);
  // An empty channel whose sender is alive means no news, not the end of the run.
  h.model.on_tick();
  EXPECT_TRUE(h.finished.empty());
  EXPECT_FALSE(h.model.state().quit);
}

TEST(ProgressModel, AppliesEverythingWaitingInOrder) {
  Harness h;
  h.sender.send(Progress{10, std::nullopt});
  h.model.on_tick();
  EXPECT_TRUE(h.model.state().marquee) << "no total: the bar stays indeterminate";

  h.sender.send(Status{"Загрузка обновления 0.2.0…"});
  // A zero total must get through without a division by zero. The last Progress decides the bar: 2
  // of 3 is 2000 / 3, cut to 666.
  h.sender.send(Progress{0, 0});
  h.sender.send(Progress{1, 3});
  h.sender.send(Progress{2, 3});
  h.sender.send(Status{"Проверка подписи & co…"});
  h.model.on_tick();
  EXPECT_EQ(h.model.state().status, "Проверка подписи & co…");
  EXPECT_FALSE(h.model.state().marquee);
  EXPECT_EQ(h.model.state().position, 666u);

  h.sender.send(Progress{3, std::nullopt});
  h.model.on_tick();
  EXPECT_FALSE(h.model.state().marquee) << "once determinate, it stays so";
  EXPECT_EQ(h.model.state().position, 666u);
}

TEST(ProgressModel, DoneFinishesOnceWithItsOutcome) {
  Harness h;
  h.sender.send(Status{"Установка…"});
  h.sender.send(Done{true});
  h.sender.send(Status{"after done"});
  h.model.on_tick();
  ASSERT_EQ(h.finished.size(), 1u);
  EXPECT_EQ(h.finished[0].outcome, UpdateOutcome(true));
  EXPECT_EQ(h.finished[0].request.program_dir, "/app");
  EXPECT_EQ(h.finished[0].request.launcher_args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.model.state().status, "Установка…") << "nothing behind Done is read";
  EXPECT_TRUE(h.model.state().quit);
  EXPECT_FALSE(h.model.state().timer_running);

  h.model.on_close();
  h.model.on_tick();
  EXPECT_EQ(h.finished.size(), 1u);
  EXPECT_TRUE(h.model.state().quit);
}

TEST(ProgressModel, CloseCancelsAndALateDoneStartsNothing) {
  Harness h;
  h.model.on_close();
  ASSERT_EQ(h.finished.size(), 1u);
  EXPECT_EQ(h.finished[0].outcome, UpdateOutcome(std::unexpected(std::string(kCancelledText))));
  EXPECT_TRUE(h.model.state().quit);
  EXPECT_FALSE(h.sender.begin_install()) << "no swap may begin after the launcher started";
  h.sender.send(Done{true});
  h.model.on_tick();
  EXPECT_EQ(h.finished.size(), 1u);
}

TEST(ProgressModel, AWorkerThatEndsWithoutDoneStillEndsTheRun) {
  Harness h;
  h.sender.send(Status{"Проверка подписи…"});
  h.sender = std::move(make_worker_channel().first);  // the worker's end goes away
  h.model.on_tick();
  ASSERT_EQ(h.finished.size(), 1u);
  EXPECT_EQ(h.finished[0].outcome, UpdateOutcome(std::unexpected(std::string(kWorkerEndedText))));
  // Messages sent before the sender went away are still applied; the closed channel counts once
  // they are read.
  EXPECT_EQ(h.model.state().status, "Проверка подписи…");
  EXPECT_TRUE(h.model.state().quit);
}

TEST(ProgressModel, CloseDuringTheSwapWaitsForItsEnd) {
  Harness h;
  // Taken before the thread starts, so on_close is sure to find a swap under way.
  ASSERT_TRUE(h.sender.begin_install());
  std::thread worker([&] {
    std::this_thread::sleep_for(200ms);
    h.sender.end_install();
    h.sender.send(Done{true});
  });
  // Blocks through the 200 ms swap. Done is sent after end_install, so the end of the swap alone
  // isn't enough: on_close has to take that Done as well to report its outcome.
  h.model.on_close();
  worker.join();
  ASSERT_EQ(h.finished.size(), 1u);
  EXPECT_EQ(h.finished[0].outcome, UpdateOutcome(true)) << "the swap's result, not a cut-off";
}

TEST(ProgressModel, CloseDuringASwapThatNeverEndsGivesUpAtTheBound) {
  Harness h({.install_wait = 50ms});
  ASSERT_TRUE(h.sender.begin_install());
  // end_install is never called, so the wait of 50 ms runs out and closing falls back to the
  // cancelled outcome.
  h.model.on_close();
  ASSERT_EQ(h.finished.size(), 1u);
  EXPECT_EQ(h.finished[0].outcome, UpdateOutcome(std::unexpected(std::string(kCancelledText))));
}

TEST(HeadlessWait, TakesDoneAndDropsTheRest) {
  auto [sender, receiver] = make_worker_channel();
  sender.send(Status{"x"});
  sender.send(Progress{1, 2});
  sender.send(Done{std::unexpected(std::string("sha256 mismatch"))});
  EXPECT_EQ(wait_headless(receiver),
            UpdateOutcome(std::unexpected(std::string("sha256 mismatch"))));
}

TEST(HeadlessWait, ADownloadsProgressMeanwhileIsAcceptedAndDropped) {
  auto [sender, receiver] = make_worker_channel();
  bool all_accepted = true;
  std::thread worker([&all_accepted, s = std::move(sender)] {
    for (std::uint64_t done = 1; done <= 10'000; ++done) {
      // send stands left of && so that it still runs after a refusal.
      all_accepted = s.send(Progress{done, 10'000}) && all_accepted;
    }
    all_accepted = s.send(Done{true}) && all_accepted;
    all_accepted = s.send(Status{"after done"}) && all_accepted;
  });
  EXPECT_EQ(wait_headless(receiver), UpdateOutcome(true));
  worker.join();
  EXPECT_TRUE(all_accepted) << "the receiving end is alive: no send may look refused";
  // The joined worker has destroyed its sender, so kClosed also means an empty queue: a Status
  // kept from after Done would come out first.
  EXPECT_EQ(receiver.try_recv().poll, WorkerReceiver::Poll::kClosed) << "nothing was kept";
}

TEST(HeadlessWait, AWorkerThatEndsWithoutDoneIsAFailure) {
  auto [sender, receiver] = make_worker_channel();
  // Joining here destroys the sender with a Status still queued, so the wait has to read past it
  // to find the closed end.
  std::thread([s = std::move(sender)] { s.send(Status{"x"}); }).join();
  EXPECT_EQ(wait_headless(receiver),
            UpdateOutcome(std::unexpected(std::string(kUiInitFailedText))));
}

TEST(UpdateWorker, AlwaysEndsWithDone) {
  // A folder without a launcher: the routine fails at its first stage, before any request.
  auto [sender, receiver] = make_worker_channel();
  // Runs on the test's own thread. The sender is moved in and gone when the call returns, which
  // lets the recv loop below end instead of waiting for more.
  update_worker(std::move(sender), "/nonexistent/krvn-app", {});
  std::vector<WorkerMessage> messages;
  while (auto m = receiver.recv()) messages.push_back(*m);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<Status>(messages[0]).text, kCheckingStatus);
  EXPECT_EQ(std::get<Done>(messages[1]).outcome,
            UpdateOutcome(std::unexpected(std::string("launcher missing"))));
}

// A routine that throws part-way: the worker's guard must turn it into the Done's failure text.
struct ThrowCase {
  const char* name;
  std::function<void()> raise;
  std::string failure;
};

// The row's name in the test names and in failure messages.
void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class ThrowingRoutine : public ::testing::TestWithParam<ThrowCase> {
 protected:
  RoutineOptions options() const {
    RoutineOptions options;
    options.routine_override = [raise = GetParam().raise](const std::filesystem::path&,
                                                          const WorkerSender& sender) {
      send_status(sender, kCheckingStatus);
      raise();
      // Both rows throw before this; it gives the lambda its return type.
      return UpdateOutcome(true);
    };
    return options;
  }
  UpdateOutcome failure() const { return std::unexpected(GetParam().failure); }

  krvn::testing::TempHome home;
  std::filesystem::path app = home.path() / "app";
};

TEST_P(ThrowingRoutine, TheWorkerStillEndsWithDoneCarryingTheFailure) {
  auto [sender, receiver] = make_worker_channel();
  update_worker(std::move(sender), app, options());
  std::vector<WorkerMessage> messages;
  while (auto m = receiver.recv()) messages.push_back(*m);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<Status>(messages[0]).text, kCheckingStatus);
  EXPECT_EQ(std::get<Done>(messages[1]).outcome, failure());
}

TEST_P(ThrowingRoutine, TheRunLogsTheFailureAndStartsTheLauncher) {
  // With a display the window takes the Done, without one the headless wait: both must finish.
  test::install_fake_launcher(app, KRVN_FAKE_LAUNCHER_OLD);
  EntryContext context;
  context.program_dir = app;
  context.routine = options();
  (void)bootstrap_main(std::vector<std::string>{"--flag"}, context);

  // "--flag" is no option of the bootstrap: the start line shows the defaults, and the flag turns
  // up in the launcher's arguments.
  EXPECT_EQ(test::log_messages(app),
            (std::vector<std::string>{"bootstrap start (wait_pid=None, skip_update=false)",
                                      "update skipped: " + GetParam().failure}));
  const auto runs = test::launcher_runs(app);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], nlohmann::json::array({"--flag"}));
}

// An exception derived from std::exception adds its what() to the text; a thrown int has none, so
// "unknown error" stands in for it.
INSTANTIATE_TEST_SUITE_P(
    Throws, ThrowingRoutine,
    ::testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("disk gone"); },
                                "update failed: disk gone"},
                      ThrowCase{"OtherValue", [] { throw 42; }, "update failed: unknown error"}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krvn::bootstrap
