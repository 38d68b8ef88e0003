/*
 * Checks what a download does to the target file and its folder: when the target is left alone,
 * how it is replaced, and which manifest paths are refused. New content is collected in a partial
 * file beside the target and moved over it by a rename once its digest is right. Path checks come
 * before any request or write, and are also tested directly through safe_join.
 */
#include <sys/stat.h>

#include <cctype>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_fixture.hpp"
#include "updater/plan.hpp"

namespace krvn::updater::test {
namespace {

namespace fs = std::filesystem;

class TargetTest : public DownloadTest {
 protected:
  void serve(const std::string& content) {
    // The content is captured by value because the handler outlives this call.
    server_.on("GET", "/f", [content](const httplib::Request& req, httplib::Response& res) {
      const auto from = range_start(req);
      send_body(res, from > 0 ? 206 : 200, content.substr(from));
    });
  }
};

TEST_F(TargetTest, FileAlreadyInPlaceNeedsNoRequestAndDropsAStalePartial) {
  const std::string content = pattern(3000);
  serve(content);
  const fs::path target = install_ / "a/readme";
  write_bytes(target, content);
  write_bytes(partial_path(target), "stale");
  auto file = manifest_file("a/readme", content);
  // The digest in upper case must still match, or the file in place would be fetched again.
  for (char& c : file.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  ASSERT_TRUE(download(file).has_value());
  EXPECT_TRUE(server_.requests().empty());
  // A file that needs no transfer still counts in full, so the progress total adds up.
  EXPECT_EQ(downloaded(), 3000u);
  EXPECT_FALSE(fs::exists(install_ / "a/readme.part"));
  EXPECT_EQ(read_bytes(target), content);
}

TEST_F(TargetTest, OutdatedTargetStaysUntilTheCheckedFileReplacesIt) {
  const std::string content = pattern(3000);
  const fs::path target = install_ / "a/readme";
  // The same length as the new content, so size alone cannot show that the file is outdated; the
  // digest has to.
  const std::string old = pattern(3000, 1);
  write_bytes(target, old);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  bool target_untouched_while_receiving = false;
  server_.on("GET", "/f", [&](const httplib::Request&, httplib::Response& res) {
    // Runs on the server's side before any body is sent, and so sees the target while the download
    // is under way.
    target_untouched_while_receiving = read_bytes(target) == old;
    send_body(res, 200, content);
  });

  ASSERT_TRUE(download(manifest_file("a/readme", content)).has_value());
  EXPECT_TRUE(target_untouched_while_receiving);
  EXPECT_EQ(read_bytes(target), content);
  EXPECT_FALSE(fs::exists(partial_path(target)));
  // Replaced by a rename, not rewritten in place: another inode holds the new content.
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // A rename keeps the old file whole until the switch; a rewrite in place would keep the inode.
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(TargetTest, FolderInTheTargetsPlaceFailsTheRename) {
  const std::string content = pattern(100);
  serve(content);
  // A folder that is not empty cannot be replaced by renaming a file over it.
  fs::create_directories(install_ / "x/inner");
  const auto outcome = download(manifest_file("x", content));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(install_ / "x/inner"));
}

TEST_F(TargetTest, UnsafeManifestPathIsRefusedBeforeAnythingHappens) {
  serve("data");
  const auto outcome = download(manifest_file("../escape", "data"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), AppError::validation("unsafe path in manifest: ../escape"));
  EXPECT_TRUE(server_.requests().empty());
  // The partial file would have landed here, one level above the install folder, had the path been
  // joined unchecked.
  EXPECT_FALSE(fs::exists(home_.path() / "escape.part"));
}

TEST(ManifestPathTest, PathsThatLeaveTheFolderAreRefused) {
  const fs::path dir = "/games/korvane";
  // Backslashes count as separators on this platform too, so a parent step written with them is
  // also caught. A colon is refused wherever it stands, as are absolute paths and a leading dot
  // step.
  for (const char* bad : {"..", "a/../b", "C:x", "\\x", "./x", "", "\\\\srv\\s\\x", "/etc/passwd",
                          "a/..", "a\\..\\b", "//", "a:b"}) {
    const auto joined = safe_join(dir, bad);
    ASSERT_FALSE(joined.has_value()) << bad;
    EXPECT_EQ(joined.error(), AppError::validation(std::string("unsafe path in manifest: ") + bad));
  }
  // Harmless forms are normalized instead: doubled slashes and inner dot steps vanish, and
  // backslashes become folders.
  EXPECT_EQ(safe_join(dir, "a//b"), dir / "a" / "b");
  EXPECT_EQ(safe_join(dir, "a/./b"), dir / "a" / "b");
  EXPECT_EQ(safe_join(dir, "res\\text\\menu.mo"), dir / "res" / "text" / "menu.mo");
  EXPECT_EQ(partial_path(dir / "readme"), dir / "readme.part");
}

TEST_F(TargetTest, BodyIsKeptExactlyAsSentEvenWhenLabelledCompressed) {
  const std::string content = pattern(2000);
  server_.on("GET", "/f", [content](const httplib::Request&, httplib::Response& res) {
    // The body is not really compressed, so a client that acted on this label would fail or change
    // the bytes.
    res.set_header("Content-Encoding", "gzip");
    send_body(res, 200, content);
  });
  ASSERT_TRUE(download(manifest_file("blob.pkg", content)).has_value());
  EXPECT_EQ(read_bytes(install_ / "blob.pkg"), content);
  // Without this header the client does not invite compression; size and digest in the manifest
  // refer to the bytes as stored.
  EXPECT_FALSE(server_.requests_to("/f")[0].has_header("Accept-Encoding"));
}

}  // namespace
}  // namespace krvn::updater::test
