/*
 * Covers downloads whose content is generated locally from a mock URL instead of fetched. The seed
 * in the URL selects the content, an environment variable sets the speed, and a stream hands out
 * chunks until it returns nothing. The small parsing and timing helpers are tested first, then the
 * stream alone, then whole downloads through the same path as network files, including resume,
 * cancel and the fallback to the network.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "api/mock/content.hpp"
#include "download_fixture.hpp"
#include "updater/mock_stream.hpp"

namespace krvn::updater::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MockUrlTest, SeedIsTheHexNumberBeforeTheFirstSlash) {
  struct Case {
    const char* url;
    std::optional<std::uint64_t> seed;
  };
  // The value must fit 64 bits, however many digits spell it. Letter case does not matter and one
  // plus sign is accepted, but a minus sign, a stray letter, a lack of digits, a missing slash or
  // another scheme gives no seed.
  const Case cases[] = {
      {"mock://00000000000000ff/res/a.pkg", 0xff},
      {"mock://DeadBeef/x", 0xdeadbeef},
      {"mock://+1a/x", 0x1a},
      {"mock://ffffffffffffffff/x", 0xffffffffffffffffULL},
      {"mock://0000000000000000001/x", 1},  // leading zeros still fit
      {"mock://10000000000000000/x", std::nullopt},  // 65 bits
      {"mock://12g4/x", std::nullopt},
      {"mock://+/x", std::nullopt},
      {"mock:///x", std::nullopt},
      {"mock://-1/x", std::nullopt},
      {"mock://abc", std::nullopt},  // no '/'
      {"http://127.0.0.1/abc/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mock_url_seed(c.url), c.seed) << c.url;
}

TEST(MockUrlTest, SpeedComesFromTheEnvironmentWithASaneFallback) {
  // The default is 1.5 MiB/s: 1.5 * 1048576 = 1572864.
  EXPECT_DOUBLE_EQ(mock_bytes_per_sec(nullptr), 1572864.0);
  EXPECT_DOUBLE_EQ(mock_bytes_per_sec("3"), 3.0 * 1048576);
  EXPECT_DOUBLE_EQ(mock_bytes_per_sec("0.5"), 524288.0);
  // A usable speed is a finite number above zero with nothing after it; otherwise the default
  // applies.
  for (const char* unusable : {"", "fast", "0", "-2", "nan", "inf", "3x"}) {
    EXPECT_DOUBLE_EQ(mock_bytes_per_sec(unusable), 1572864.0) << unusable;
  }
  // The pause is the time one 65536-byte chunk takes: 65536 / 1572864 s is 41.667 ms.
  EXPECT_NEAR(millis(mock_chunk_pause(1572864.0)),
              41.667, 0.01);
  EXPECT_NEAR(millis(mock_chunk_pause(3.0 * 1048576)),
              20.833, 0.01);
  // A tiny rate would give a pause too long for the clock's duration type, so it has to be bounded
  // before the conversion.
  EXPECT_LE(mock_chunk_pause(1e-300), std::chrono::seconds(60));
}

TEST(MockStreamTest, ChunksAreTheMockContentFromTheOffset) {
  MockStream stream(42, 1000, 200'000, std::chrono::steady_clock::duration::zero());
  std::string all;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto chunk = run_task(stream.next());
    if (!chunk) break;
    sizes.push_back(chunk->size());
    all += *chunk;
  }
  EXPECT_EQ(all, api::mock::mock_file_range(42, 1000, 199'000));
  // The stream ends at 200000, so 199000 bytes remain after the offset: three full chunks make
  // 196608, and the last holds 2392.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 2392}));
}

class MockDownloadTest : public DownloadTest {};

TEST_F(MockDownloadTest, MockUrlIsProducedLocallyAndResumesFromThePartialFile) {
  home_.set_env("MOCK_SPEED_MBPS", "1000");
  const api::mock::MockFile row{"res/packages/gui.pkg", 300'000, false};
  const api::ManifestFile file = api::mock::mock_manifest_file(row, 7);
  const std::string content = api::mock::mock_file_range(7, 0, row.size);
  // The first 100000 bytes use the same seed as the URL, so the finished file matches only if the
  // stream continues at that offset.
  write_bytes(partial_path(install_ / row.path), content.substr(0, 100'000));

  ASSERT_TRUE(download(file).has_value());
  EXPECT_EQ(read_bytes(install_ / row.path), content);
  // Counts the 100000 bytes found on disk as well as the 200000 produced.
  EXPECT_EQ(downloaded(), row.size);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MockDownloadTest, CancelStopsAMockStreamBetweenChunks) {
  home_.set_env("MOCK_SPEED_MBPS", "0.01");  // one chunk every 6 s
  const api::mock::MockFile row{"slow.pkg", 1'000'000, false};
  auto pending = asio::co_spawn(
      asio::make_strand(runtime::io()),
      download_file(install_, context_, api::mock::mock_manifest_file(row, 9)), asio::use_future);
  std::this_thread::sleep_for(100ms);
  context_->cancel->set();
  // Less than the pause of about 6.25 s before a chunk, so the cancel has to interrupt the pause
  // rather than wait for its end.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), AppError::cancelled());
  // The partial file is already created, but the cancel came before the first chunk was written.
  EXPECT_EQ(fs::file_size(partial_path(install_ / "slow.pkg")), 0u);
}

TEST_F(MockDownloadTest, MockUrlWithoutAHexSeedGoesOverTheNetwork) {
  api::ManifestFile file{.path = "x", .size = 10, .sha256 = std::string(64, '0'),
                         .url = "mock://zz/x"};
  const auto outcome = download(file);
  ASSERT_FALSE(outcome.has_value());
  // Since zz is not hexadecimal, no local stream is made and the URL fails as an ordinary network
  // request.
  EXPECT_EQ(outcome.error().kind(), AppError::Kind::Network);
}

}  // namespace
}  // namespace krvn::updater::test
