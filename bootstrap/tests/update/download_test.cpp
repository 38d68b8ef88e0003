/*
 * Drives download_package against a local HTTP server whose routes play good, empty, chunked,
 * broken and refused replies, then compares update.tmp, the digests and the recorded progress with
 * the bytes served. The fixture gives each test its own folder, server and agent, and the refusals
 * run from a table of path, sizes and error text. The background SHA-256 is tested without a
 * server, by feeding it generated bytes in pieces and comparing the result with an inline digest.
 * The Content-Length parser is checked on its own, up to the end of its range.
 */
#include "update/download.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "local_server.hpp"
#include "testing/package_fixture.hpp"
#include "update/background_sha256.hpp"

namespace krvn::bootstrap::update {
namespace {

using test::LocalServer;
using test::UpdateEnv;

// The values repeat only after 251 bytes, a prime, so a block of some power-of-two size that is
// lost or moved changes the content and the digest. The run starts 7, 138, 18: for i = 2, 269 %
// 251 is 18.
std::string package_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Const, as the route handlers on the server's threads and the tests read it without a lock.
const std::string kPackage = package_bytes(200'000);

void routes(httplib::Server& s) {
  s.Get("/pkg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPackage, "application/zip");
  });
  s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // A chunked reply carries no Content-Length, so the client cannot know the total from it. The
    // offset counts what was sent: six pieces of 30,000 bytes, one of 20,000, then done() at
    // 200,000.
    res.set_chunked_content_provider("application/zip", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= kPackage.size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(30'000, kPackage.size() - offset);
      sink.write(kPackage.data() + offset, n);
      return true;
    });
  });
  s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    // Promises 200,000 bytes but sends 1,000, so the body ends short of its Content-Length.
    res.set_content_provider(kPackage.size(), "application/zip",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops
                               sink.write(kPackage.data(), 1000);
                               return true;
                             });
  });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/zip");
  });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // 206 and the 204 below are 2xx codes too, so a client that took any 2xx for success would keep
  // a fragment or nothing.
  s.Get("/partial", [](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_content("x", "application/zip");
  });
  s.Get("/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

struct Progress {
  std::vector<std::uint64_t> done;
  std::vector<std::optional<std::uint64_t>> totals;
  // The callback holds this, so the Progress must outlive the download and stay where it is. Both
  // vectors grow together: done[i] and totals[i] belong to the same report.
  ProgressFn fn() {
    return [this](std::uint64_t d, std::optional<std::uint64_t> t) {
      done.push_back(d);
      totals.push_back(t);
    };
  }
};

class Download : public ::testing::Test {
 protected:
  UpdateEnv env;
  LocalServer server{routes};
  UpdateAgent agent;
  Progress progress;

  Platform entry(const std::string& path, std::optional<std::uint64_t> size = {}) {
    return Platform{server.base() + path, "sig", size, std::nullopt};
  }
  std::filesystem::path tmp() const { return env.dir() / "update.tmp"; }
};

TEST_F(Download, StreamsIntoTheFileWithDigestAndProgress) {
  {
    // The inner scope closes the stream before the download starts. 500,000 bytes are more than
    // the package's 200,000, so a file opened without truncation would keep a tail of L and fail
    // the comparison.
    std::ofstream leftover(tmp(), std::ios::binary);
    leftover << std::string(500'000, 'L');  // an earlier run's file is emptied first
  }
  // The Content-Length is the total, whatever the reply's size says.
  auto got = download_package(env.dir(), entry("/pkg", 10), agent, progress.fn());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->bytes, kPackage.size());
  EXPECT_EQ(read_all(tmp()), kPackage);
  EXPECT_EQ(got->digest.finish_hex(), krvn::testing::sha256_of_file(tmp()));
  // The signature's prehash, against coreutils' own BLAKE2b-512 of the file.
  std::string prehash_hex;
  for (std::uint8_t b : got->prehash.finish()) prehash_hex += fmt::format("{:02x}", b);
  const auto b2sum = krvn::testing::run_tool({"b2sum", tmp().string()});
  // b2sum prints the hex digest, a space and then the file name, so the cut is at the first space.
  EXPECT_EQ(prehash_hex, b2sum.out.substr(0, b2sum.out.find(' ')));
  ASSERT_FALSE(progress.done.empty());
  EXPECT_EQ(progress.done.back(), kPackage.size());
  // The first report already counts some bytes, and the counts are running totals, not piece
  // sizes, so they must not fall.
  EXPECT_GT(progress.done.front(), 0u);
  EXPECT_TRUE(std::is_sorted(progress.done.begin(), progress.done.end()));
  for (const auto& t : progress.totals) EXPECT_EQ(t, kPackage.size());
}

TEST_F(Download, TotalFallsBackToTheReplySize) {
  // 123 is far from the 200,000 bytes that arrive, and the download still succeeds: the stated
  // size feeds the progress total and is not checked against the body. Without it the total stays
  // nullopt.
  for (const auto& size : {std::optional<std::uint64_t>(123), std::optional<std::uint64_t>()}) {
    Progress seen;
    auto got = download_package(env.dir(), entry("/chunked", size), agent, seen.fn());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(read_all(tmp()), kPackage);
    ASSERT_FALSE(seen.totals.empty());
    for (const auto& t : seen.totals) EXPECT_EQ(t, size);
  }
}

TEST_F(Download, EmptyBodyGivesAnEmptyFileAndNoProgress) {
  auto got = download_package(env.dir(), entry("/empty"), agent, progress.fn());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(std::filesystem::exists(tmp()));
  EXPECT_EQ(std::filesystem::file_size(tmp()), 0u);
  EXPECT_TRUE(progress.done.empty());
}

// tmp_created tells failures seen in the URL's status and headers, before the file is made, from
// those met while reading the body.
struct Refusal {
  const char* path;
  std::optional<std::uint64_t> size;
  std::uint64_t max_bytes;
  std::string error;  // exact, or the start when it ends in ": "
  bool tmp_created;
};

// The row's name in the test names and in failure messages.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.path + 1; }

class DownloadRefusal : public Download, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DownloadRefusal, FailsWithItsText) {
  const Refusal& r = GetParam();
  auto got = download_package(env.dir(), entry(r.path, r.size), agent, progress.fn(), r.max_bytes);
  ASSERT_FALSE(got.has_value());
  if (r.error.ends_with(": ")) {
    EXPECT_TRUE(got.error().starts_with(r.error)) << got.error();
  } else {
    EXPECT_EQ(got.error(), r.error);
  }
  EXPECT_EQ(std::filesystem::exists(tmp()), r.tmp_created);
}

// With a limit of 1000, /pkg is refused on its Content-Length before the file exists. /chunked has
// none and its stated size of 10 is under the limit, so the excess shows only while reading, after
// update.tmp was created.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadRefusal,
    ::testing::Values(
        Refusal{"/missing", {}, kMaxPackageBytes, "download: http status: 404", false},
        Refusal{"/partial", {}, kMaxPackageBytes, "download: HTTP 206 Partial Content", false},
        Refusal{"/nocontent", {}, kMaxPackageBytes, "download: HTTP 204 No Content", false},
        Refusal{"/broken", {}, kMaxPackageBytes, "download read: ", true},
        // A package too large to hold is refused with a text, before or while it arrives.
        Refusal{"/pkg", {}, 1000, "download: package too large: 200000 bytes (limit 1000)", false},
        Refusal{"/chunked", 10, 1000, "download read: package too large: more than 1000 bytes",
                true}));

TEST_F(Download, OnlyHttpIsFetched) {
  // The scheme is refused before update.tmp is created, so these addresses need nothing listening
  // behind them.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/p.zip", "gopher://x/"}) {
    auto got = download_package(env.dir(), Platform{url, "s", {}, {}}, agent);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), std::string("download: url is not http or https: ") + url);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp()));
}

// The digest fed off the download's thread against one fed on it, over every way the bytes can
// fall across blocks: none, within one, at and across the edges, more than all blocks hold at
// once (the feeder waits for the hashing thread), and pieces larger than several blocks.
TEST(BackgroundSha256, AgreesWithTheDigestFedInline) {
  constexpr std::size_t kBlock = BackgroundSha256::kBlockBytes;
  constexpr std::size_t kRing = BackgroundSha256::kBlocks * kBlock;
  struct Case {
    std::size_t total, piece;
  };
  const std::string bytes = package_bytes(3 * kRing + 12'345);
  for (const Case c :
       {Case{0, 1}, Case{1, 1}, Case{1000, 1}, Case{kBlock - 1, 16'384}, Case{kBlock, 65'536},
        Case{kBlock + 1, 16'384}, Case{kBlock + 1, kBlock}, Case{3 * kRing + 12'345, 16'384},
        Case{3 * kRing + 12'345, 3 * kBlock + 7}, Case{2 * kRing, kRing}}) {
    const std::string_view data = std::string_view(bytes).substr(0, c.total);
    BackgroundSha256 background;
    // substr clips the last piece, so kBlock + 1 bytes in pieces of kBlock are one full block and
    // a single byte. A total of 0 never calls update, so finish() must also work on an unfed
    // digest.
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      background.update(data.substr(at, c.piece));
    }
    common::Sha256 inline_digest;
    inline_digest.update(data);
    EXPECT_EQ(background.finish().finish_hex(), inline_digest.finish_hex())
        << c.total << " bytes in pieces of " << c.piece;
  }
}

TEST(BackgroundSha256, ADownloadThatStopsHalfWayLeavesNothingRunning) {
  const std::string bytes =
      package_bytes(3 * BackgroundSha256::kBlocks * BackgroundSha256::kBlockBytes);
  // Nothing, a little, and three times what the blocks hold together; the destructor runs at the
  // end of each pass, when the hashing thread may be idle or still have work.
  for (std::size_t fed : {std::size_t{0}, std::size_t{100}, bytes.size()}) {
    BackgroundSha256 background;  // dropped without finish(): must end, not hang or leak
    background.update(std::string_view(bytes).substr(0, fed));
  }
}

TEST(ContentLength, OnlyPlainDigits) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("+42"), 42u);
  // 2^64 - 1 is the largest value that fits. One more, in the list below, must be refused and not
  // wrap to 0.
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-", "-1", "1 ", "0x10", "18446744073709551616", "1,2"}) {
    EXPECT_FALSE(parse_content_length(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace krvn::bootstrap::update
