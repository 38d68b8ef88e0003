/*
 * Checks that an interrupted download continues from its partial file without fetching or counting
 * a byte twice. Named barriers on the test server stop an answer at a known point, so a cancel
 * lands at an exact byte count or before the first body byte. The barrier has to be held before
 * the download starts and released after it has ended, so that the server's handler can return.
 * The last test cuts answers short instead and measures the pauses between the retries.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_fixture.hpp"

namespace krvn::updater::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves `content` honouring Range, counting every body byte it sends; with `stall_at` set,
// the first answer stops after that many bytes and waits at the barrier "stall".
class CountingServer {
 public:
  // The handler keeps a pointer to this object, so the object must stay in place for as long as
  // requests can arrive.
  CountingServer(krvn::testing::TestServer& server, std::string content,
                 std::optional<std::size_t> stall_at = std::nullopt)
      : server_(server), content_(std::move(content)), stall_at_(stall_at) {
    server_.on("GET", "/f", [this](const httplib::Request& req, httplib::Response& res) {
      const std::size_t from = range_start(req);
      // The counter moves only when a stall is wanted, and just the first answer sees zero; the
      // resumed request is served to its end.
      const bool stall = stall_at_ && answers_++ == 0;
      res.status = from > 0 ? 206 : 200;
      res.set_chunked_content_provider(
          "application/octet-stream", [this, from, stall](std::size_t offset,
                                                          httplib::DataSink& sink) {
            // The provider's offset counts from the start of this body, so the start of the range
            // is added to get the position in the content.
            const std::size_t at = from + offset;
            if (stall && at >= *stall_at_) {
              server_.wait_at("stall");
              return false;  // the client has gone by now
            }
            if (at >= content_.size()) {
              sink.done();
              return true;
            }
            std::size_t n = std::min<std::size_t>(8192, content_.size() - at);
            // Trims the last chunk so that the stall falls on the exact byte. With 120000,
            // fourteen chunks of 8192 make 114688 and the next is cut to 5312.
            if (stall) n = std::min(n, *stall_at_ - at);
            sent_ += n;
            return sink.write(content_.data() + at, n);
          });
    });
  }

  std::size_t sent() const { return sent_.load(); }

 private:
  krvn::testing::TestServer& server_;
  std::string content_;
  std::optional<std::size_t> stall_at_;
  // Atomic because the server's threads change the counters while the test thread may read them.
  std::atomic<int> answers_{0};
  std::atomic<std::size_t> sent_{0};
};

class ResumeTest : public DownloadTest {};

TEST_F(ResumeTest, CancelKeepsEveryByteAndTheNextJobFetchesOnlyTheRest) {
  const std::string content = pattern(200'000);
  server_.hold("stall");
  CountingServer counting(server_, content, 120'000);
  const auto file = manifest_file("data/big.pkg", content);
  const fs::path partial = partial_path(install_ / "data/big.pkg");

  auto first = asio::co_spawn(asio::make_strand(runtime::io()),
                              download_file(install_, context_, file), asio::use_future);
  // The server has handed over its 120000 bytes here, but the client may not have stored them yet;
  // the next check waits for that.
  ASSERT_TRUE(server_.wait_held("stall", 1));
  ASSERT_TRUE(eventually([&] { return downloaded() == 120'000; }));
  context_->cancel->set();
  const auto cancelled = first.get();
  // Released only after the job has ended. Earlier, the broken body could reach the client as a
  // connection failure before the cancel did.
  server_.release("stall");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), AppError::cancelled());
  EXPECT_EQ(fs::file_size(partial), 120'000u);
  EXPECT_FALSE(fs::exists(install_ / "data/big.pkg"));

  // The next job: a fresh signal and counters, the same partial file.
  context_ = make_context();
  ASSERT_TRUE(download(file).has_value());
  EXPECT_EQ(read_bytes(install_ / "data/big.pkg"), content);
  // Both answers together, 120000 and 80000 bytes, add up to the file once, so nothing was sent
  // again.
  EXPECT_EQ(counting.sent(), content.size());
  const auto requests = server_.requests_to("/f");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=120000-");
  EXPECT_EQ(downloaded(), content.size());
}

TEST_F(ResumeTest, CancelBeforeTheFirstChunkStopsAWaitingDownload) {
  // The answer's head comes, its body never does.
  server_.hold("body");
  server_.on("GET", "/f", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](std::size_t, httplib::DataSink& sink) {
                                       sink.write("", 0);
                                       server_.wait_at("body");
                                       return false;
                                     });
  });
  auto pending = asio::co_spawn(asio::make_strand(runtime::io()),
                                download_file(install_, context_, manifest_file("f", pattern(10))),
                                asio::use_future);
  // The provider is now waiting, so the client has a request under way and no body byte to wake
  // it.
  ASSERT_TRUE(server_.wait_held("body", 1));
  context_->cancel->set();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), AppError::cancelled());
  server_.release("body");
}

// The partial file holds 1000 bytes. The first answer brings it to 3000, the next two add nothing,
// and the fourth delivers the last 2000.
TEST_F(ResumeTest, RetryCountsThePartialFileOnceAndPausesLongerEachTime) {
  const std::string content = pattern(5000);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::vector<std::uint64_t> downloaded_at_request;
  server_.on("GET", "/f", [&](const httplib::Request& req, httplib::Response& res) {
    // Requests may be handled on different server threads, and the vectors are shared between
    // them.
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    downloaded_at_request.push_back(downloaded());
    const auto from = range_start(req);
    // The current request is already in the list, so the first three answers stop at byte 3000 and
    // the fourth is complete.
    if (arrivals.size() < 4) return send_body(res, 206, content.substr(from, 3000 - from));
    send_body(res, 206, content.substr(from));
  });
  write_bytes(partial_path(install_ / "f"), content.substr(0, 1000));
  context_->retry_pause = std::chrono::milliseconds(600);

  ASSERT_TRUE(download(manifest_file("f", content)).has_value());
  ASSERT_EQ(arrivals.size(), 4u);
  // Each request finds the partial file counted once, never twice.
  EXPECT_EQ(downloaded_at_request, (std::vector<std::uint64_t>{1000, 3000, 3000, 3000}));
  EXPECT_EQ(downloaded(), 5000u);
  for (std::size_t n = 1; n < arrivals.size(); ++n) {
    // The pause grows with the attempt: at least 600, 1200 and 1800 ms. Only lower bounds are
    // checked, since the gaps also include transfer time.
    EXPECT_GE(arrivals[n] - arrivals[n - 1], std::chrono::milliseconds(600) * n) << n;
  }
}

}  // namespace
}  // namespace krvn::updater::test
