/*
 * Runs one download per table row and compares everything it leaves behind: result, target,
 * partial file, requested ranges, progress count and retry warnings. A row sets up the partial
 * file and the server's behaviour for each request; the shared test body plays it and checks the
 * outcome. The rows fix which failures are retried, from which byte a retry continues, and when
 * the kept bytes are thrown away.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_fixture.hpp"
#include "logging/log_capture.hpp"

namespace krvn::updater::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 5000;
const std::string kPath = "res/text/lc_messages/menu.mo";

// What the server does with the n-th request (0-based) for the file.
using Behaviour = std::function<void(int n, const httplib::Request&, httplib::Response&,
                                     const std::string& content)>;

// Answers as a server with range support does: the rest of the content with 206, or the whole of
// it with 200 when no range is asked for.
void honour_range(int, const httplib::Request& req, httplib::Response& res,
                  const std::string& content) {
  const auto from = range_start(req);
  send_body(res, from > 0 ? 206 : 200, content.substr(from));
}

// The defaults describe a plain success: no error, the full size counted, no partial file left and
// no warnings. A row names just what differs, and its fields must keep this order because
// designated initializers require it.
struct TransferCase {
  std::string name;
  std::size_t partial_bytes = 0;  // leading bytes of the right content already in ".part"
  std::size_t partial_extra = 0;  // stray bytes after the whole content in ".part"
  Behaviour serve;
  bool wrong_digest = false;  // the manifest's digest matches no content
  // Outcome.
  std::optional<AppError> error = std::nullopt;  // none: success
  // Compared as a whole list, so it fixes the number of requests and their order too.
  std::vector<std::string> ranges;  // the Range header of each request, "" for none
  // The counter at the end, including bytes found in the partial file; a failure can take bytes
  // back out of it.
  std::uint64_t downloaded = kSize;
  std::optional<std::size_t> partial_after = std::nullopt;  // the ".part" length after; none: no ".part"
  std::size_t warnings = 0;                  // retry warnings logged
};

// The row's name in the test names and in failure messages.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TransferTableTest : public DownloadTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTableTest, EndsAsTheTableSays) {
  const TransferCase& c = GetParam();
  const std::string content = pattern(kSize);
  // The handler runs on a server thread, and each request takes its own number from this counter.
  std::atomic<int> requests{0};
  server_.on("GET", "/f", [&](const httplib::Request& req, httplib::Response& res) {
    c.serve(requests.fetch_add(1), req, res, content);
  });
  const fs::path target = install_ / kPath;
  const fs::path partial = partial_path(target);
  // Rows with neither count start without any partial file, which is different from starting with
  // an empty one.
  if (c.partial_bytes > 0 || c.partial_extra > 0) {
    // With 5000 leading and 10 stray bytes the file is 5010 long, more than the manifest allows,
    // although its start is right.
    write_bytes(partial, content.substr(0, c.partial_bytes) + std::string(c.partial_extra, 'z'));
  }
  api::ManifestFile file = manifest_file(kPath, content);
  // The size stays correct, so the transfer itself succeeds and only the digest check at the end
  // can fail.
  if (c.wrong_digest) file.sha256 = sha256_hex("something else");

  // Must be in place before the download starts, or its first warnings would be missed.
  logging::CaptureForTest logs("warn");
  const auto outcome = download(file);

  if (c.error) {
    ASSERT_FALSE(outcome.has_value());
    AppError expected = *c.error;
    // The table is built before the server's address is known, so its messages hold a placeholder
    // of five characters, which is replaced here by the real URL. Errors of other kinds are
    // compared as they stand.
    if (const auto* api = expected.get_if<AppError::Api>()) {
      std::string message = api->message;
      message.replace(message.find("{url}"), 5, file.url);
      expected = AppError::api(api->status, "", message);
    }
    EXPECT_EQ(outcome.error(), expected) << outcome.error().diagnostic();
    // Whatever went wrong, no unfinished or unchecked content may appear under the final name.
    EXPECT_FALSE(fs::exists(target));
  } else {
    ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic();
    EXPECT_EQ(read_bytes(target), content);
  }
  std::vector<std::string> ranges;
  // A request without the header adds an empty entry, so a fresh start still shows up in the list.
  for (const auto& r : server_.requests_to("/f")) ranges.push_back(r.header("Range"));
  EXPECT_EQ(ranges, c.ranges);
  // The counter and the partial file do not always agree: after the last digest mismatch the count
  // is back at 0 while the 5000 bytes are still on disk.
  EXPECT_EQ(downloaded(), c.downloaded);
  if (c.partial_after) {
    // A missing file makes file_size throw, so this also fails when the partial file is gone.
    EXPECT_EQ(fs::file_size(partial), *c.partial_after);
  } else {
    EXPECT_FALSE(fs::exists(partial));
  }
  std::size_t warnings = 0;
  for (const auto& event : logs.events()) {
    // Other warnings are skipped, so a row counts only the messages about another attempt.
    if (event.message.find("retrying") == std::string::npos &&
        event.message.find("restarting file") == std::string::npos) {
      continue;
    }
    ++warnings;
    // A file's lines share one target.
    EXPECT_EQ(event.target, "krvn_launcher_lib::updater::download") << event.line;
  }
  EXPECT_EQ(warnings, c.warnings);
  // Set for success and failure alike, even when a complete partial file makes a request
  // unnecessary.
  EXPECT_EQ(context_->progress->current_file(), kPath);
}

// A download gets four attempts, the first and three retries, with one warning per retry. Statuses
// 503 and 416, lost connections, surplus bytes and wrong digests are retried; 404 and 299 end at
// once. Retries normally continue from the bytes kept, but surplus bytes or a wrong digest empty
// the partial file first, so their later requests carry no range. A 200 answer to a range request
// starts the file over within the same attempt, without a warning.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TransferTableTest,
    ::testing::Values(
        TransferCase{.name = "FreshFileIsOneRequestWithoutRange",
                     .serve = honour_range,
                     .ranges = {""}},
        TransferCase{.name = "PartialFileResumesWith206",
                     .partial_bytes = 1000,
                     .serve = honour_range,
                     .ranges = {"bytes=1000-"}},
        TransferCase{.name = "ServerIgnoringRangeRestartsFromZero",
                     .partial_bytes = 1000,
                     .serve = [](int, const httplib::Request&, httplib::Response& res,
                                 const std::string& content) { send_body(res, 200, content); },
                     .ranges = {"bytes=1000-"}},
        TransferCase{.name = "PartialLongerThanTheFileIsEmptied",
                     .partial_bytes = kSize,
                     .partial_extra = 10,
                     .serve = honour_range,
                     .ranges = {""}},
        TransferCase{.name = "CompletePartialIsMovedWithoutRequest",
                     .partial_bytes = kSize,
                     .serve = honour_range,
                     .ranges = {}},
        TransferCase{
            .name = "OneByteTooManyIsRetriedThenFails",
            .serve = [](int, const httplib::Request&, httplib::Response& res,
                        const std::string& content) { send_body(res, 200, content + "x", true, kSize + 1); },
            .error = AppError::other(kPath + ": server sent more bytes than manifest size"),
            .ranges = {"", "", "", ""},
            .downloaded = 0,
            .partial_after = 0,
            .warnings = 3},
        TransferCase{
            .name = "BodyEndingEarlyResumesWhereItEnded",
            .serve = [](int, const httplib::Request& req, httplib::Response& res,
                        const std::string& content) {
              const auto from = range_start(req);
              // The first answer holds bytes 0 to 3999. Later requests start at 4000, so the
              // length is 4000 - 4000 = 0 and they gain nothing; the attempts run out at 4000 of
              // 5000.
              send_body(res, from > 0 ? 206 : 200, content.substr(from, 4000 - from));
            },
            .error = AppError::network(kPath + ": connection closed at 4000/5000"),
            .ranges = {"", "bytes=4000-", "bytes=4000-", "bytes=4000-"},
            .downloaded = 4000,
            .partial_after = 4000,
            .warnings = 3},
        TransferCase{
            .name = "BrokenConnectionIsRetriedFromTheBytesKept",
            .serve = [](int n, const httplib::Request& req, httplib::Response& res,
                        const std::string& content) {
              const auto from = range_start(req);
              // The first answer breaks off after 3000 bytes. These stay in the partial file, so
              // the second request asks for the remaining 2000 and one warning is logged.
              if (n == 0) return send_body(res, 200, content.substr(0, 3000), false, 1000);
              send_body(res, 206, content.substr(from));
            },
            .ranges = {"", "bytes=3000-"},
            .warnings = 1},
        TransferCase{.name = "UnknownStatusIsNamedAsSuch",
                     .serve = [](int, const httplib::Request&, httplib::Response& res,
                                 const std::string&) { res.status = 299; },
                     .error = AppError::api(299, "", "GET {url} → 299 <unknown status code>"),
                     .ranges = {""},
                     .downloaded = 0,
                     .partial_after = 0},
        TransferCase{.name = "NotFoundIsNotRetried",
                     .serve = [](int, const httplib::Request&, httplib::Response& res,
                                 const std::string&) { res.status = 404; },
                     .error = AppError::api(404, "", "GET {url} → 404 Not Found"),
                     .ranges = {""},
                     .downloaded = 0,
                     .partial_after = 0},
        TransferCase{.name = "ThreeUnavailableAnswersThenTheFile",
                     .serve = [](int n, const httplib::Request& req, httplib::Response& res,
                                 const std::string& content) {
                       // Requests 0, 1 and 2 fail, so success comes on the fourth and last
                       // attempt; one more failure would end the download with the error.
                       if (n < 3) {
                         res.status = 503;
                         return;
                       }
                       // No body bytes were kept from the failed answers, so this request has no
                       // range either and gets the whole file.
                       honour_range(n, req, res, content);
                     },
                     .ranges = {"", "", "", ""},
                     .warnings = 3},
        TransferCase{.name = "UnavailableEveryTimeEndsAfterFourAttempts",
                     .partial_bytes = 1000,
                     .serve = [](int, const httplib::Request&, httplib::Response& res,
                                 const std::string&) { res.status = 503; },
                     .error = AppError::api(503, "", "GET {url} → 503 Service Unavailable"),
                     .ranges = {"bytes=1000-", "bytes=1000-", "bytes=1000-", "bytes=1000-"},
                     .downloaded = 1000,
                     .partial_after = 1000,
                     .warnings = 3},
        TransferCase{.name = "RangeNotSatisfiableKeepsThePartialFile",
                     .partial_bytes = 1000,
                     .serve = [](int, const httplib::Request&, httplib::Response& res,
                                 const std::string&) { res.status = 416; },
                     .error = AppError::other("range not satisfiable"),
                     .ranges = {"bytes=1000-", "bytes=1000-", "bytes=1000-", "bytes=1000-"},
                     .downloaded = 1000,
                     .partial_after = 1000,
                     .warnings = 3},
        TransferCase{.name = "DigestThatNeverMatchesRestartsWithoutRange",
                     .partial_bytes = 1000,
                     .serve = honour_range,
                     .wrong_digest = true,
                     .error = AppError::hash_mismatch(kPath),
                     .ranges = {"bytes=1000-", "", "", ""},
                     .downloaded = 0,
                     .partial_after = kSize,
                     .warnings = 3}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace krvn::updater::test
