/*
 * Runs download_mod_file against a local test server and checks what is left on disk afterwards.
 * The fixture holds the temporary home, the server and one fixed target path; fetch downloads to
 * that target's staging path and staged reads the result back. A test sets the server's answer
 * first, then fetches a catalog entry built by file_of, whose size and digest describe the
 * expected body rather than the served one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "api/client.hpp"
#include "common/fs.hpp"
#include "launcher/tests/api/http_test_util.hpp"
#include "launcher/tests/mods/mod_fixture.hpp"
#include "mods/download.hpp"

namespace krvn::mods {
namespace {

namespace fs = std::filesystem;
using krvn::testing::run_task;

class DownloadModFile : public ::testing::Test {
 protected:
  DownloadModFile() { krvn::testing::bypass_proxies(home_); }

  // Uses EXPECT_TRUE because the fatal ASSERT macros need a function that returns void.
  Result<void> fetch(const CatalogFile& file) {
    auto client = api::download_client();
    EXPECT_TRUE(client);
    return run_task(download_mod_file(*client, file, target_, staging_path(target_)));
  }
  // The marker keeps a missing file apart from an empty one, which the "size 0" case relies on.
  std::string staged() {
    auto bytes = common::read_file(staging_path(target_));
    return bytes ? *bytes : std::string("<missing>");
  }

  krvn::testing::TempHome home_;
  krvn::testing::TestServer server_;
  // Must stay below home_: members are initialized in declaration order and this path is built
  // from it.
  fs::path target_ = home_.path() / "game" / "res_mods" / "0.9.7" / "gui" / "a.xml";
};

TEST_F(DownloadModFile, StreamsIntoTheStagingFileAndChecksSizeAndDigest) {
  const std::string body = "hello mods";
  struct Case {
    const char* name;
    std::string served;
    int status;
    CatalogFile file;
    std::optional<std::string> error;  // none: success
  };
  const std::string url = server_.base_url() + "/f";
  CatalogFile upper = test::file_of("res_mods/0.9.7/gui/a.xml", body, url);
  // The cast to unsigned char matters because std::toupper is undefined for negative char values.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The catalog promises 10 bytes. "One byte more" serves 11 and "short" serves 4, while "HELLO
  // MODS" is also 10 long, so only the digest can tell it apart.
  const std::vector<Case> cases = {
      {"exact", body, 200, test::file_of("res_mods/0.9.7/gui/a.xml", body, url), std::nullopt},
      {"upper-case digest", body, 200, upper, std::nullopt},
      {"one byte more", body + "!", 200, test::file_of("res_mods/0.9.7/gui/a.xml", body, url),
       "res_mods/0.9.7/gui/a.xml: checksum mismatch"},
      {"short", body.substr(0, 4), 200, test::file_of("res_mods/0.9.7/gui/a.xml", body, url),
       "res_mods/0.9.7/gui/a.xml: checksum mismatch"},
      {"other bytes", "HELLO MODS", 200, test::file_of("res_mods/0.9.7/gui/a.xml", body, url),
       "res_mods/0.9.7/gui/a.xml: checksum mismatch"},
      {"404", "gone", 404, test::file_of("res_mods/0.9.7/gui/a.xml", body, url),
       "res_mods/0.9.7/gui/a.xml: HTTP 404 Not Found"},
      {"size 0", "", 200, test::file_of("res_mods/0.9.7/gui/a.xml", "", url), std::nullopt},
  };
  for (const Case& c : cases) {
    // A success leaves its staging file behind, so it is cleared here; the absence check of a
    // failing case then concerns that case's own download.
    fs::remove(staging_path(target_));
    server_.answer("GET", "/f", c.status, c.served);
    auto result = fetch(c.file);
    if (!c.error) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().display();
      EXPECT_EQ(staged(), c.served) << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(AppError::other(*c.error))) << c.name;
      EXPECT_FALSE(fs::exists(staging_path(target_))) << c.name;
    }
    EXPECT_FALSE(fs::exists(target_)) << c.name;  // the target is the commit's business
  }
}

TEST_F(DownloadModFile, AStaleStagingFileIsEmptiedNotAppendedTo) {
  fs::create_directories(target_.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // fetch. It is longer than "new", so writing over it without truncating would leave a visible
  // tail.
  std::ofstream(staging_path(target_)) << "left over from an earlier attempt, much longer";
  server_.answer("GET", "/f", 200, "new");
  ASSERT_TRUE(fetch(test::file_of("p", "new", server_.base_url() + "/f")));
  EXPECT_EQ(staged(), "new");
}

TEST_F(DownloadModFile, OnlyWebAddressesAreFetched) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", ""}) {
    // The expected error names the catalog path, not the URL, and an empty URL is refused with the
    // same text.
    auto result = fetch(test::file_of("res_mods/0.9.7/a", "x", url));
    EXPECT_EQ(result, std::unexpected(AppError::other("res_mods/0.9.7/a: unsupported URL"))) << url;
  }
}

}  // namespace
}  // namespace krvn::mods
