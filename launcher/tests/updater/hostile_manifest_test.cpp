#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "launcher/tests/api/http_test_util.hpp"
#include "testing/http_server.hpp"
#include "updater/control.hpp"
#include "updater/download_phase.hpp"
#include "updater/plan.hpp"
#include "updater/settings_change.hpp"
#include "updater/verify.hpp"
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

  using Files = std::vector<std::pair<std::string, std::string>>;

  // The manifest of `files` (path, content) in this order, each file served at /files/<n>, and
  // an optional overlay "dxvk" of `overlay`, served after them.
  void publish(const Files& files, const Files& overlay = {}, std::string version = "2") {
    std::size_t served = 0;
    auto list = [&](const Files& of) {
      common::OrderedJson out = common::OrderedJson::array();
      for (const auto& [path, content] : of) {
        const std::string url = "/files/" + std::to_string(served++);
        server.answer("GET", url, 200, content, {}, "application/octet-stream");
        out.push_back({{"path", path},
                       {"size", content.size()},
                       {"sha256", sha256_hex(content)},
                       {"url", url}});
      }
      return out;
    };
    common::OrderedJson manifest = {{"version", version}, {"total_size", 0}, {"files", list(files)}};
    if (!overlay.empty()) {
      manifest["overlays"] = common::OrderedJson::array(
          {{{"id", "dxvk"}, {"name", "DXVK"}, {"total_size", 0}, {"files", list(overlay)}}});
    }
    server.answer("GET", "/client/manifest.json", 200, manifest.dump());
  }
  // The content server is gone: every answer fails.
  void server_gone() {
    server.answer("GET", "/client/manifest.json", 503, "");
    for (int i = 0; i < 16; ++i) server.answer("GET", "/files/" + std::to_string(i), 404, "");
  }
  // A new start of the launcher: no plan, nothing pending, the index read again.
  void forget_plan() {
    with_shared([&](updater::UpdaterShared& s) {
      s.manifest.reset();
      s.effective.reset();
      s.pending.clear();
      s.selected_overlays.clear();
      s.optional_overlays.clear();
      s.index = updater::load_index(install_dir);
      s.state = UpdateState::of(Kind::Ready);
      ++s.plan_generation;
    });
  }
  // Turns the optional overlay on or off as the settings screen does.
  Result<updater::UpdaterSettings> switch_overlay(bool on) {
    Settings record;
    record.install_dir = install_dir.string();
    record.game_language = updater::current_game_language(up);
    return updater::apply_updater_settings(
        up, record, on ? std::vector<std::string>{"dxvk"} : std::vector<std::string>{});
  }
  void record_index(const std::string& version, const Files& files) {
    updater::LocalIndex index;
    index.version = version;
    for (const auto& [path, content] : files) index.files[path] = {content.size(), sha256_hex(content)};
    ASSERT_TRUE(updater::save_index(index, install_dir).has_value());
  }

  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with("/files/") ? 1 : 0;
    return n;
  }

  krvn::testing::TestServer server;
};

// Two manifest entries that would be one file on the player's disk, an entry that is another's
// partial file or the index, or one inside another's file: refused on every road to a plan (the
// check of a fetched manifest, the verification's own fetch, a settings switch of the cached
// manifest's overlays), naming the path; nothing is fetched.
TEST_F(HostileManifest, PathsThatWouldShareOneFileAreRefusedOnEveryRoadToAPlan) {
  struct Case {
    const char* name;
    Files files;
    const char* refusal;
    // Also as an overlay's files (its own repeats of one path are one file of it; the plan of
    // the base writes the index).
    bool in_an_overlay = true;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string e_combining = "e\xCC\x81";
  const Case cases[] = {
      {"another path's partial file",
       {{"f", "the file"}, {"f.part", "other bytes"}},
       "manifest path f.part is the partial file of f"},
      {"the partial file listed first",
       {{"d/f.part", "other bytes"}, {"d/f", "the file"}},
       "manifest path d/f.part is the partial file of d/f"},
      {"the partial file in another case",
       {{"d/f", "the file"}, {"D/F.Part", "other bytes"}},
       "manifest path D/F.Part is the partial file of d/f"},
      {"one path twice",
       {{"res/a.pkg", "first"}, {"res/a.pkg", "second"}},
       "manifest lists res/a.pkg twice",
       false},
      {"one file spelt two ways",
       {{"res/a.pkg", "first"}, {"res\\a.pkg", "second"}},
       "manifest lists res\\a.pkg twice"},
      {"one file in two letter cases",
       {{"res/Name.pkg", "first"}, {"RES/name.PKG", "second"}},
       "manifest lists RES/name.PKG twice"},
      {"a trailing dot",
       {{"res/a.pkg", "first"}, {"res/a.pkg.", "second"}},
       "manifest lists res/a.pkg. twice"},
      {"a trailing space",
       {{"res/a.pkg", "first"}, {"res/a.pkg ", "second"}},
       "manifest lists res/a.pkg  twice"},
      {"two Unicode normalisations",
       {{"res/" + e_acute + ".pkg", "first"}, {"res/" + e_combining + ".pkg", "second"}},
       "manifest lists res/e\xCC\x81.pkg twice"},
      {"a file inside another file",
       {{"res/a", "the file"}, {"res/a/b", "a file in it"}},
       "manifest path res/a/b lies inside the file res/a"},
      {"the inner file listed first, spelt another way",
       {{"res\\a\\b\\c", "deep"}, {"res/a", "the file"}},
       "manifest path res\\a\\b\\c lies inside the file res/a"},
      {"inside a file of another case",
       {{"Res/A", "the file"}, {"res/a/b", "a file in it"}},
       "manifest path res/a/b lies inside the file Res/A"},
      {"the index itself",
       {{"installed.json", "{}"}},
       "manifest path installed.json is the updater's own file",
       false},
      {"the index in capitals",
       {{"Installed.JSON", "{}"}},
       "manifest path Installed.JSON is the updater's own file",
       false},
      {"the index's temporary with a trailing dot",
       {{"installed.json.tmp.", "{}"}},
       "manifest path installed.json.tmp. is the updater's own file",
       false},
  };
  enum class Road { Plan, Verify, Switch };
  const std::pair<Road, const char*> roads[] = {
      {Road::Plan, "the plan of a fetched manifest"},
      {Road::Verify, "a verification without a plan"},
      {Road::Switch, "a settings switch of the cached manifest"},
  };
  for (const auto& c : cases) {
    for (const auto& [road, road_name] : roads) {
      if (road == Road::Switch && !c.in_an_overlay) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + road_name);
      std::filesystem::remove_all(install_dir);
      server.clear_requests();
      forget_plan();
      if (road == Road::Switch) {
        // The base plans; the overlay with the row's files comes in through the settings
        // while the server is gone, so the start can only take the switched selection.
        publish({}, c.files);
        ASSERT_TRUE(run_task(updater::check_and_autostart(up)).has_value());
        wait_idle();
        server_gone();
        auto switched = switch_overlay(true);
        ASSERT_TRUE(switched.has_value()) << switched.error().display();
        EXPECT_EQ(state(), UpdateState::error(c.refusal));
        auto started = run_task(updater::start_download(up));
        EXPECT_FALSE(started.has_value());
        wait_idle();
        ASSERT_TRUE(switch_overlay(false).has_value());
      } else {
        publish(c.files);
        std::optional<AppError> refused;
        if (road == Road::Plan) {
          auto checked = run_task(updater::check_and_autostart(up));
          if (!checked) refused = checked.error();
          EXPECT_EQ(state(), UpdateState::error(c.refusal));
        } else {
          auto verified = run_task(updater::verify_command(up));
          if (!verified) refused = verified.error();
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->display(), c.refusal);
        auto started = run_task(updater::start_download(up));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().display(), c.refusal);
        wait_idle();
        EXPECT_FALSE(exists("installed.json"));
      }
      EXPECT_EQ(file_requests(), 0u);
      for (const auto& [path, content] : c.files) {
        EXPECT_FALSE(std::filesystem::exists(*updater::safe_join(install_dir, path))) << path;
      }
    }
  }
}

// Every clean-up of an install, an update and a verification keeps the files the plan lists,
// whatever spelling an older index or an unselected overlay gives them: the job ends Ready with
// every listed file in place, and the next job finds nothing to fetch.
TEST_F(HostileManifest, NoCleanUpDeletesAListedFile) {
  struct Case {
    const char* name;
    Files index;      // recorded at version 1 (and on disk, unless `on_disk` says otherwise)
    Files on_disk;    // none: the index's files
    Files files;      // the manifest's base files at version 2
    Files overlay;    // its optional overlay, not selected
    bool verify;      // the road: a verification, else a check and an update
    std::vector<std::string> gone;  // paths deleted as obsolete
  };
  const Case cases[] = {
      {"an older index spells the path with a backslash; update",
       {{"res\\a.pkg", "bytes"}}, {{"res/a.pkg", "bytes"}}, {{"res/a.pkg", "bytes"}}, {}, false, {}},
      {"the same; verify",
       {{"res\\a.pkg", "bytes"}}, {{"res/a.pkg", "bytes"}}, {{"res/a.pkg", "bytes"}}, {}, true, {}},
      {"a doubled separator and an inner dot; update",
       {{"res//a.pkg", "bytes"}, {"res/./b.pkg", "b"}}, {{"res/a.pkg", "bytes"}, {"res/b.pkg", "b"}},
       {{"res/a.pkg", "bytes"}, {"res/b.pkg", "b"}}, {}, false, {}},
      {"an older index in capitals; verify",
       {{"RES/A.PKG", "bytes"}}, {{"res/a.pkg", "bytes"}, {"RES/A.PKG", "bytes"}},
       {{"res/a.pkg", "bytes"}}, {}, true, {}},
      {"a base file is the partial file of an unselected overlay's; install",
       {}, {}, {{"d/a.part", "base bytes"}}, {{"d/a", "overlay bytes"}}, false, {}},
      {"the same, the overlay spelling it in capitals; install",
       {}, {{"D/A.part", "base bytes"}}, {{"d/a.part", "base bytes"}}, {{"D\\A", "overlay bytes"}},
       false, {}},
      {"the index had a file and its partial, the manifest keeps the partial's name; update",
       {{"x", "old x"}, {"x.part", "new"}}, {}, {{"x.part", "new"}}, {}, false, {"x"}},
      {"the same; verify",
       {{"x", "old x"}, {"x.part", "new"}}, {}, {{"x.part", "new"}}, {}, true, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(install_dir);
    server.clear_requests();
    for (const auto& [path, content] : c.on_disk.empty() ? c.index : c.on_disk) {
      write(updater::safe_join(install_dir, path)->lexically_relative(install_dir).string(), content);
    }
    if (!c.index.empty()) record_index("1", c.index);
    forget_plan();
    publish(c.files, c.overlay);
    if (c.verify) {
      ASSERT_TRUE(run_task(updater::verify_command(up)).has_value());
    } else {
      ASSERT_TRUE(run_task(updater::check_and_autostart(up)).has_value());
      wait_idle();
      ASSERT_TRUE(run_task(updater::start_download(up)).has_value());
    }
    wait_for_state(UpdateState::of(Kind::Ready));
    for (int again = 0; again < 2; ++again) {
      for (const auto& [path, content] : c.files) EXPECT_EQ(read(path), content) << path;
      for (const auto& path : c.gone) EXPECT_FALSE(exists(path)) << path;
      // What the disk held under another spelling of a listed file is that file on the
      // player's disk: it stays too.
      for (const auto& [path, content] : c.on_disk.empty() ? c.index : c.on_disk) {
        if (std::find(c.gone.begin(), c.gone.end(), path) != c.gone.end()) continue;
        auto bytes = common::read_file(*updater::safe_join(install_dir, path));
        EXPECT_EQ(bytes.value_or("<missing>"), content) << path;
      }
      const auto index = updater::load_index(install_dir);
      EXPECT_EQ(index.version, std::optional<std::string>("2"));
      EXPECT_EQ(index.files.size(), c.files.size());
      for (const auto& [path, content] : c.files) EXPECT_TRUE(index.files.contains(path)) << path;
      // The next start finds the client whole: nothing to fetch, nothing deleted.
      forget_plan();
      auto status = run_task(updater::check_and_autostart(up));
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->state, UpdateState::of(Kind::Ready)) << "round " << again;
      EXPECT_EQ(status->pending_files, 0u);
      ASSERT_TRUE(run_task(updater::start_download(up)).has_value());
      wait_idle();
    }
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
