#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "launcher/tests/api/http_test_util.hpp"
#include "testing/http_server.hpp"
#include "updater/control.hpp"
#include "updater/download_phase.hpp"
#include "updater/plan.hpp"
#include "updater_fixture.hpp"

namespace krvn::updater_test {
namespace {

// A content base on 127.0.0.1 whose manifest lists what a hostile server may list.
class HostileManifest : public UpdaterTest {
 protected:
  HostileManifest() {
    krvn::testing::bypass_proxies(home);
    up.api.cdn_base = server.base_url();
  }

  // The manifest of `files` (path, content) in this order, each file served at /files/<n>.
  void publish(const std::vector<std::pair<std::string, std::string>>& files) {
    common::OrderedJson list = common::OrderedJson::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string url = "/files/" + std::to_string(i);
      server.answer("GET", url, 200, files[i].second, {}, "application/octet-stream");
      list.push_back({{"path", files[i].first},
                      {"size", files[i].second.size()},
                      {"sha256", sha256_hex(files[i].second)},
                      {"url", url}});
    }
    common::OrderedJson manifest = {{"version", "2"}, {"total_size", 0}, {"files", list}};
    server.answer("GET", "/client/manifest.json", 200, manifest.dump());
  }

  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with("/files/") ? 1 : 0;
    return n;
  }

  krvn::testing::TestServer server;
};

// Two manifest entries that would be one file on disk, an entry that is another's partial
// file or the index, or one inside another's file: refused when the plan is made, naming the path; nothing is fetched.
TEST_F(HostileManifest, PathsThatWouldShareOneFileAreRefusedAtThePlan) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* refusal;
  };
  const Case cases[] = {
      {"another path's partial file",
       {{"f", "the file"}, {"f.part", "other bytes"}},
       "manifest path f.part is the partial file of f"},
      {"the partial file listed first",
       {{"d/f.part", "other bytes"}, {"d/f", "the file"}},
       "manifest path d/f.part is the partial file of d/f"},
      {"one path twice",
       {{"res/a.pkg", "first"}, {"res/a.pkg", "second"}},
       "manifest lists res/a.pkg twice"},
      {"one file spelt two ways",
       {{"res/a.pkg", "first"}, {"res\\a.pkg", "second"}},
       "manifest lists res\\a.pkg twice"},
      {"a file inside another file",
       {{"res/a", "the file"}, {"res/a/b", "a file in it"}},
       "manifest path res/a/b lies inside the file res/a"},
      {"the inner file listed first, spelt another way",
       {{"res\\a\\b\\c", "deep"}, {"res/a", "the file"}},
       "manifest path res\\a\\b\\c lies inside the file res/a"},
      {"the index itself",
       {{"installed.json", "{}"}},
       "manifest path installed.json is the updater's own file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(install_dir);
    server.clear_requests();
    publish(c.files);
    auto checked = run_task(updater::check_and_autostart(up));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(), c.refusal);
    EXPECT_EQ(state(), UpdateState::error(c.refusal));
    auto started = run_task(updater::start_download(up));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), c.refusal);
    wait_idle();
    EXPECT_EQ(file_requests(), 0u);
    for (const auto& [path, content] : c.files) EXPECT_FALSE(exists(path)) << path;
    EXPECT_FALSE(exists("installed.json"));
  }
}

// The same names in folders apart are no collision: the install ends Ready with each file's
// own bytes.
TEST_F(HostileManifest, LookalikePathsInOtherFoldersInstall) {
  publish({{"a/f", "one"}, {"b/f.part", "two"}, {"c/installed.json", "three"}});
  ASSERT_TRUE(run_task(updater::check_and_autostart(up)).has_value());
  ASSERT_TRUE(run_task(updater::start_download(up)).has_value());
  wait_idle();
  EXPECT_EQ(state(), UpdateState::of(Kind::Ready));
  EXPECT_EQ(read("a/f"), "one");
  EXPECT_EQ(read("b/f.part"), "two");
  EXPECT_EQ(read("c/installed.json"), "three");
  EXPECT_EQ(updater::load_index(install_dir).files.size(), 3u);
}

// The manifest grows with the client: one of more than 8 MiB, more than any other answer may
// hold (as 55,000 files of short paths would be; here fewer files in deep folders), is read
// and planned.
TEST_F(HostileManifest, AManifestOfALargeClientIsPlanned) {
  constexpr std::size_t kFiles = 20000;
  const std::string sha(64, 'a');
  const std::string deep(320, 'd');
  std::string body = R"({"version":"2","total_size":0,"files":[)";
  for (std::size_t i = 0; i < kFiles; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"path":"res/packages/{}/file{:05}.pkg","size":1,)"
                        R"("sha256":"{}","url":"/files/{}"}})",
                        deep, i, sha, i);
  }
  body += "]}";
  ASSERT_GT(body.size(), 8u * 1024 * 1024);
  server.answer("GET", "/client/manifest.json", 200, body);
  auto checked = run_task(updater::check_and_autostart(up), 120s);
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  EXPECT_EQ(checked->state, UpdateState::of(Kind::NotInstalled));
  EXPECT_EQ(checked->pending_files, kFiles);
}

}  // namespace
}  // namespace krvn::updater_test
