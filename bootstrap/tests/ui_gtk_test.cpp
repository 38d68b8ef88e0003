/*
 * Shows the real window on a display and compares its snapshots with what was sent. Messages pass
 * from sender_ through model_ to the window while the toolkit runs, so a test sends, lets events
 * be processed and then looks. The run ends in a single entry in outcomes_, by Done or by closing.
 */
#include "ui_gtk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "routine.hpp"
#include "testing/temp_home.hpp"

namespace krvn::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgressWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body is not run, so the optionals that are
    // still empty are not touched.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    ASSERT_TRUE(init_window_toolkit());
    auto [sender, receiver] = make_worker_channel();
    sender_.emplace(std::move(sender));
    model_.emplace(std::move(receiver), LaunchRequest{home_.path(), {}},
                   [this](LaunchRequest, const UpdateOutcome& o) { outcomes_.push_back(o); });
    window_.emplace(*model_);
  }

  // Lets the toolkit run until `done` holds or a generous bound passes.
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ProgressWindow::process_pending();
      std::this_thread::sleep_for(5ms);
    }
    // Asked once more after the loop, so a timeout comes back as false and the caller's ASSERT
    // stops the test.
    return done();
  }

  void save_screenshot(const std::string& name) {
    const fs::path png = home_.path() / (name + ".png");
    ASSERT_TRUE(window_->save_screenshot(png));
    EXPECT_EQ(test_read_magic(png), "\x89PNG");
    if (const char* artifacts = std::getenv("KRVN_TEST_ARTIFACTS")) {
      // Copying to the artifacts folder is an extra: with an error code given, a failed copy
      // neither throws nor fails the test.
      std::error_code ec;
      fs::copy_file(png, fs::path(artifacts) / png.filename(), fs::copy_options::overwrite_existing,
                    ec);
    }
  }

  static std::string test_read_magic(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Starts as four zero bytes, so a short or missing file compares unequal to the PNG signature.
    std::string magic(4, '\0');
    in.read(magic.data(), 4);
    return magic;
  }

  krvn::testing::TempHome home_;
  std::optional<WorkerSender> sender_;
  // Members are destroyed in reverse order: the window goes before the model it was built on, and
  // the vector that the model's callback writes to goes after both.
  std::vector<UpdateOutcome> outcomes_;
  std::optional<ProgressModel> model_;
  std::optional<ProgressWindow> window_;
};

TEST_F(ProgressWindowTest, ShowsTheProductTheStatusAndTheDownload) {
  ASSERT_TRUE(pump_until([&] { return window_->snapshot().visible; }));
  WindowSnapshot shown = window_->snapshot();
  EXPECT_EQ(shown.title, "Korvane");
  EXPECT_EQ(shown.product, "KORVANE");
  EXPECT_EQ(shown.status, "Проверка обновлений…");
  EXPECT_TRUE(shown.pulsing);
  EXPECT_FALSE(shown.resizable);

  sender_->send(Status{downloading_status("0.2.0")});
  sender_->send(Progress{1, 4});
  // Waiting on the fraction covers the status too, as it was sent first. 1 of 4 is position 250 of
  // 1000, hence 0.25.
  ASSERT_TRUE(pump_until([&] { return window_->snapshot().fraction > 0; }));
  shown = window_->snapshot();
  EXPECT_EQ(shown.status, "Загрузка обновления 0.2.0…");
  EXPECT_FALSE(shown.pulsing);
  EXPECT_DOUBLE_EQ(shown.fraction, 0.25);
  save_screenshot("progress-window-download");

  sender_->send(Progress{5, 4});
  ASSERT_TRUE(pump_until([&] { return window_->snapshot().fraction >= 1.0; }));
  EXPECT_DOUBLE_EQ(window_->snapshot().fraction, 1.0) << "past the total is a full bar";

  sender_->send(Status{"Установка…"});
  sender_->send(Done{true});
  window_->run();  // returns once Done has ended the run
  EXPECT_EQ(outcomes_, std::vector<UpdateOutcome>{true});
  EXPECT_EQ(window_->snapshot().status, "Установка…");
}

TEST_F(ProgressWindowTest, ClosingEndsTheRunAtOnce) {
  ASSERT_TRUE(pump_until([&] { return window_->snapshot().visible; }));
  window_->request_close();
  window_->run();
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0], UpdateOutcome(std::unexpected(std::string("cancelled by user"))));
  EXPECT_FALSE(window_->snapshot().visible);
  sender_->send(Done{true});
  ProgressWindow::process_pending();
  EXPECT_EQ(outcomes_.size(), 1u);
}

}  // namespace
}  // namespace krvn::bootstrap
