#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_fixture.hpp"
#include "updater/flusher.hpp"

namespace krvn::updater::test {
namespace {

namespace fs = std::filesystem;

// One flushing thread that the test can hold with a job of its own, and two places.
class FlushTest : public DownloadTest {
 protected:
  FlushTest() {
    flusher_ = std::make_shared<Flusher>(1, 2);
    context_->flusher = flusher_;
  }
  ~FlushTest() override { let_go(); }

  // Takes a place and the only thread until the test ends or lets go.
  void hold_the_thread() {
    std::shared_future<void> released = release_.get_future().share();
    held_ = asio::co_spawn(
        asio::make_strand(runtime::io()),
        [flusher = flusher_, released, started = &hold_started_]() -> runtime::Task<Result<void>> {
          auto reserving = flusher->reserve();
          auto place = co_await std::move(reserving);
          auto running = flusher->run(std::move(place), [released, started]() -> Result<void> {
            started->store(true);
            released.wait();
            return {};
          });
          co_return co_await std::move(running);
        },
        asio::use_future);
    ASSERT_TRUE(eventually([&] { return hold_started_.load(); }));
  }
  void let_go() {
    if (std::exchange(released_, true)) return;
    release_.set_value();
    if (held_.valid()) {
      EXPECT_TRUE(held_.get().has_value());
    }
  }

  struct Started {
    std::shared_ptr<std::atomic<bool>> left_slot = std::make_shared<std::atomic<bool>>(false);
    std::future<Result<void>> done;
  };
  Started start(const api::ManifestFile& file) {
    Started out;
    out.done = asio::co_spawn(
        asio::make_strand(runtime::io()),
        download_file(install_, context_, file, [left = out.left_slot] { left->store(true); }),
        asio::use_future);
    return out;
  }

  // With every place taken, "b" gets its bytes but keeps its transfer slot; once the held work
  // lets go, both files land in place.
  void expect_b_keeps_its_slot_until_let_go(Started& a, const std::string& first,
                                            const std::string& second) {
    Started b = start(manifest_file("b", second, "/b"));
    ASSERT_TRUE(eventually([&] { return read_bytes(install_ / "b.part") == second; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(b.left_slot->load()) << "left its slot with no place for its flush";

    let_go();
    ASSERT_EQ(a.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(b.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(a.done.get().has_value());
    EXPECT_TRUE(b.done.get().has_value());
    EXPECT_TRUE(b.left_slot->load());
    EXPECT_EQ(read_bytes(install_ / "a"), first);
    EXPECT_EQ(read_bytes(install_ / "b"), second);
  }

  void serve(const std::string& url_path, const std::string& content) {
    server_.on("GET", url_path, [content](const httplib::Request&, httplib::Response& res) {
      send_body(res, 200, content);
    });
  }

  std::shared_ptr<Flusher> flusher_;
  std::promise<void> release_;
  bool released_ = false;
  std::atomic<bool> hold_started_{false};
  std::future<Result<void>> held_;
};

// The slot goes to the next file once the checked file's flush has a place; the target stays
// untouched until the flush has run. With every place taken the transfer keeps its slot.
TEST_F(FlushTest, SlotIsLeftOnceTheFlushHasAPlaceAndKeptWhileNoneIsFree) {
  const std::string first = pattern(300000);
  const std::string second = pattern(200000, 3);
  serve("/a", first);
  serve("/b", second);
  hold_the_thread();

  Started a = start(manifest_file("a", first, "/a"));
  ASSERT_TRUE(eventually([&] { return a.left_slot->load(); }));
  EXPECT_EQ(read_bytes(install_ / "a.part"), first);
  EXPECT_FALSE(fs::exists(install_ / "a")) << "renamed before its flush";
  EXPECT_EQ(a.done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Both places are taken (the held job and the first file): the second keeps its slot.
  expect_b_keeps_its_slot_until_let_go(a, first, second);
  EXPECT_FALSE(fs::exists(install_ / "a.part"));
  EXPECT_FALSE(fs::exists(install_ / "b.part"));
}

// A file that needs no transfer has nothing to flush: it never waits for a place.
TEST_F(FlushTest, FileAlreadyInPlaceDoesNotWaitForTheFlusher) {
  const std::string content = pattern(1000);
  write_bytes(install_ / "c", content);
  hold_the_thread();
  Started c = start(manifest_file("c", content, "/c"));
  ASSERT_EQ(c.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(c.done.get().has_value());
  EXPECT_TRUE(server_.requests().empty());
}

// Small files are settled in batches: all that finished while the flusher's thread was busy
// go together once it is free. None is renamed before that, and a file that cannot take its
// place fails alone.
TEST_F(FlushTest, SmallFilesWaitingTogetherStayPartsUntilTheirFlushAndFailAlone) {
  flusher_ = std::make_shared<Flusher>(1, 5);
  context_->flusher = flusher_;
  struct Case {
    std::string path;
    std::string content;
    bool blocked;  // the target is a folder with a file in it: the rename must fail
  };
  const std::vector<Case> cases = {
      {"a.bin", pattern(1000), false},
      {"sub/b.bin", pattern(3000, 1), false},
      {"c.bin", pattern(2000, 2), true},
      {"sub/d.bin", std::string(), false},
  };
  write_bytes(install_ / "c.bin" / "keep", "kept");
  for (const auto& c : cases) serve("/" + c.path, c.content);
  hold_the_thread();

  std::vector<Started> started;
  for (const auto& c : cases) {
    started.push_back(start(manifest_file(c.path, c.content, "/" + c.path)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    ASSERT_TRUE(eventually([&] { return started[i].left_slot->load(); }));
    EXPECT_EQ(read_bytes(install_ / (cases[i].path + ".part")), cases[i].content);
    if (!cases[i].blocked) {
      EXPECT_FALSE(fs::exists(install_ / cases[i].path)) << "renamed before its flush";
    }
  }

  let_go();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    ASSERT_EQ(started[i].done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto done = started[i].done.get();
    if (cases[i].blocked) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind(), AppError::Kind::Io);
      EXPECT_EQ(read_bytes(install_ / cases[i].path / "keep"), "kept");
      continue;
    }
    EXPECT_TRUE(done.has_value()) << (done ? std::string() : done.error().display());
    EXPECT_EQ(read_bytes(install_ / cases[i].path), cases[i].content);
    EXPECT_FALSE(fs::exists(install_ / (cases[i].path + ".part")));
  }
}

// Small files wait among places of their own, so a batch can grow past the few places of the
// large files, and those places are bounded too.
TEST_F(FlushTest, SmallFilesWaitAmongBoundedPlacesOfTheirOwn) {
  flusher_ = std::make_shared<Flusher>(1, 1, 1);
  context_->flusher = flusher_;
  const std::string first = pattern(1000);
  const std::string second = pattern(2000, 1);
  serve("/a", first);
  serve("/b", second);
  hold_the_thread();  // the only place of the large files

  Started a = start(manifest_file("a", first, "/a"));
  ASSERT_TRUE(eventually([&] { return a.left_slot->load(); }));
  expect_b_keeps_its_slot_until_let_go(a, first, second);
}

// The filesystem's flushes, counted.
struct CountedFlushes final : common::FlushSeam {
  CountedFlushes() { previous = common::set_flush_seam(this); }
  ~CountedFlushes() override { common::set_flush_seam(previous); }
  int syncfs(int fd, const fs::path& file) override {
    ++count;
    return FlushSeam::syncfs(fd, file);
  }
  std::atomic<int> count{0};
  common::FlushSeam* previous = nullptr;
};

// Batches of small files start at most once per gathering time: a file after a quiet spell
// goes at once, files finishing during the time wait for the next batch together, still
// partial files, and half the small places waiting start that batch before its time.
TEST_F(FlushTest, SmallFilesFinishingApartShareTheNextBatch) {
  CountedFlushes flushes;
  // Three of six places start a batch early; the gathering time outlasts the test.
  flusher_ = std::make_shared<Flusher>(1, 1, 6, std::chrono::seconds(60));
  context_->flusher = flusher_;
  struct Case {
    std::string path;
    std::string content;
    int batches_once_done;  // flushes of the filesystem once this file is in place
  };
  const std::vector<Case> cases = {
      {"alone.bin", pattern(1000), 1},
      {"a.bin", pattern(2000, 1), 2},
      {"sub/b.bin", std::string(), 2},
      {"c.bin", pattern(3000, 2), 2},
  };
  for (const auto& c : cases) serve("/" + c.path, c.content);
  auto done_in_place = [&](Started& s, const Case& c) {
    ASSERT_EQ(s.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = s.done.get();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(read_bytes(install_ / c.path), c.content);
    EXPECT_FALSE(fs::exists(install_ / (c.path + ".part")));
    EXPECT_EQ(flushes.count.load(), c.batches_once_done);
  };

  Started alone = start(manifest_file(cases[0].path, cases[0].content, "/" + cases[0].path));
  done_in_place(alone, cases[0]);

  // Two files within the gathering time: both wait, checked and whole, but not in place.
  std::vector<Started> started;
  for (std::size_t i = 1; i < 3; ++i) {
    started.push_back(start(manifest_file(cases[i].path, cases[i].content, "/" + cases[i].path)));
  }
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(cases[i].path);
    ASSERT_TRUE(eventually([&] { return started[i - 1].left_slot->load(); }));
    EXPECT_EQ(read_bytes(install_ / (cases[i].path + ".part")), cases[i].content);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(started[i - 1].done.wait_for(std::chrono::milliseconds(0)),
              std::future_status::timeout);
    EXPECT_FALSE(fs::exists(install_ / cases[i].path)) << "in place before its batch's flush";
  }
  EXPECT_EQ(flushes.count.load(), 1);

  // The third file waiting fills half the places: the batch goes with all three.
  started.push_back(start(manifest_file(cases[3].path, cases[3].content, "/" + cases[3].path)));
  for (std::size_t i = 1; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    done_in_place(started[i - 1], cases[i]);
  }
}

}  // namespace
}  // namespace krvn::updater::test
