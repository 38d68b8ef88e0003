/*
 * Checks how a manifest becomes an install plan: which overlays are picked, which file names are
 * accepted or count as the same, what the clean-up may delete, and which update state results. The
 * overlay, path and name-key tests are tables run against free functions with no disk involved.
 * The clean-up test puts real files in a temporary folder and runs the deleting steps over them.
 * The Planning tests go through the updater fixture: they set the shared state inside with_shared,
 * call the planner or the manifest refresh, then read back the state, the index or the sent
 * messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "platform/win_path.hpp"
#include "logging/log_capture.hpp"
#include "platform/file_names.hpp"
#include "testing/temp_home.hpp"
#include "updater/plan.hpp"
#include "updater_fixture.hpp"

namespace krvn::updater_test {
namespace {

// Passing std::nullopt as the group makes an overlay that no language or default picks; it has to
// be asked for by id.
api::Overlay overlay(std::string id, std::optional<std::string> group, bool is_default,
                     std::vector<api::ManifestFile> files = {}) {
  api::Overlay out;
  out.id = std::move(id);
  out.group = std::move(group);
  out.is_default = is_default;
  out.files = std::move(files);
  return out;
}

// The defaults, size 1 and hash "aa", match the index entries the clean-up test writes, so there
// only the spelling of the name differs.
api::ManifestFile file(std::string path, std::uint64_t size = 1, std::string sha = "aa") {
  return {std::move(path), size, std::move(sha), "u"};
}

// One row: language and wanted go into select_overlays, and selected is the exact list of ids
// expected back, order included.
struct SelectCase {
  const char* name;
  std::vector<api::Overlay> overlays;
  std::string language;
  std::vector<std::string> wanted;
  std::vector<std::string> selected;
};

// Within group "lang" one overlay is chosen. Language "ru" takes "lang.ru" even though the default
// "lang.en" comes first, and "pl", which matches no id, falls back to "lang.en". The last row puts
// "lang.ru" in group "skins", where the language has no effect, so nothing is selected.
TEST(SelectOverlays, LanguageDefaultsAndOptionalOverlays) {
  const auto lang = std::optional<std::string>("lang");
  const SelectCase cases[] = {
      {"language listed after a default wins",
       {overlay("lang.en", lang, true), overlay("lang.ru", lang, false)}, "ru", {}, {"lang.ru"}},
      {"no language: the first default of the group",
       {overlay("lang.en", lang, true), overlay("lang.de", lang, true)}, "", {}, {"lang.en"}},
      {"unknown language falls back to the default",
       {overlay("lang.en", lang, true), overlay("lang.ru", lang, false)}, "pl", {}, {"lang.en"}},
      {"group-less default only when wanted",
       {overlay("dxvk", std::nullopt, true)}, "", {}, {}},
      {"group-less wanted", {overlay("dxvk", std::nullopt, false)}, "", {"dxvk"}, {"dxvk"}},
      {"selection keeps manifest order",
       {overlay("dxvk", std::nullopt, false), overlay("lang.ru", lang, false)}, "ru", {"dxvk"},
       {"dxvk", "lang.ru"}},
      {"language only in group lang",
       {overlay("lang.ru", std::optional<std::string>("skins"), false)}, "ru", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Manifest manifest;
    manifest.version = "1";
    manifest.overlays = c.overlays;
    EXPECT_EQ(updater::select_overlays(manifest, c.language, c.wanted).ids, c.selected);
  }
}

// File "b" keeps position 1 but takes size 20 from overlay x. File "c" is appended by x with size
// 3 and then replaced by y with size 30. The total is recomputed from the merged list: 1 + 20 + 30
// = 51.
TEST(SelectOverlays, OverlayFilesReplaceInPlaceAndLaterOverlaysWin) {
  api::Manifest manifest;
  manifest.version = "2";
  manifest.files = {file("a", 1), file("b", 2)};
  manifest.overlays = {overlay("x", std::nullopt, false, {file("b", 20), file("c", 3)}),
                       overlay("y", std::nullopt, false, {file("c", 30)})};
  auto selection = updater::select_overlays(manifest, "", {"x", "y"});
  // An ASSERT, because the lines below index the vector and must not run on a shorter one.
  ASSERT_EQ(selection.effective.files.size(), 3u);
  EXPECT_EQ(selection.effective.files[0].path, "a");
  EXPECT_EQ(selection.effective.files[1].size, 20u);
  EXPECT_EQ(selection.effective.files[2].size, 30u);
  EXPECT_EQ(selection.effective.total_size, 51u);
  EXPECT_TRUE(selection.effective.overlays.empty());
  EXPECT_EQ(selection.effective.version, "2");
}

TEST(SafeJoin, RefusesPathsThatLeaveTheFolder) {
  // Separators are normalised and an inner "." or empty component is dropped. Dots that are merely
  // part of a longer name, as in "..a", are no parent step.
  const std::pair<const char*, const char*> accepted[] = {
      {"a//b", "a/b"}, {"a/./b", "a/b"}, {"a\\b", "a/b"}, {"res/x.pkg", "res/x.pkg"},
      {"a/", "a"}, {"..a/b..", "..a/b.."}};
  for (auto [path, joined] : accepted) {
    auto out = updater::safe_join("/games/c", path);
    ASSERT_TRUE(out.has_value()) << path;
    EXPECT_EQ(*out, std::filesystem::path("/games/c") / joined) << path;
  }
  // The explicit length 4 keeps the NUL and the "x" in the view; built from the bare literal it
  // would end at the NUL and test plain ".." instead.
  EXPECT_FALSE(updater::safe_join("/games/c", std::string_view("..\0x", 4)).has_value());
  // A ".." is refused even where the result would stay inside, as in "a/../b". A leading "./" is
  // refused too, although an inner "/./" is accepted above.
  for (const char* path : {"..", "a/../b", "a/..", "C:x", "c:\\x", "\\x", "/x", "./x", ".", "",
                           "\\\\srv\\s\\x", "\\\\?\\C:\\x", "//srv/s", "a\\..\\..\\b", "a/b:stream",
                           // names the player's disk holds no file under
                           "con", "res/AUX.pkg", "lpt1", "Com9.txt", "a/nul .txt", "CONOUT$",
                           "lpt\xC2\xB9", "...", "a/ ./b", "a/. /b"}) {
    auto out = updater::safe_join("/games/c", path);
    ASSERT_FALSE(out.has_value()) << path;
    // The message must quote the path exactly as the manifest spelled it, not a normalised form.
    EXPECT_EQ(out.error().display(), std::string("unsafe path in manifest: ") + path);
    EXPECT_EQ(out.error().kind(), AppError::Kind::Validation);
  }
}

// The player's disk tells names apart by these keys: the spellings in a row name one file.
TEST(FileNameKey, OneKeyForEverySpellingOfOneFile) {
  const std::vector<std::vector<std::string>> same = {
      {"res/a.pkg", "res\\a.pkg", "res//a.pkg", "res/./a.pkg", "res/a.pkg/", "RES/A.PKG",
       "Res\\A.pkg", "res/a.pkg.", "res/a.pkg ", "res/a.pkg. .", "res./a.pkg", "res /a.pkg"},
      {"r\xC3\xA9s/\xC3\xA9t\xC3\xA9.pkg", "re\xCC\x81s/e\xCC\x81te\xCC\x81.pkg",
       "R\xC3\x89S/\xC3\x89T\xC3\x89.PKG", "RE\xCC\x81S/E\xCC\x81TE\xCC\x81.PKG"},
      {"\xD0\xBC\xD0\xB8\xD1\x80.mo", "\xD0\x9C\xD0\x98\xD0\xA0.MO"},  // Cyrillic in both cases
      {"...a", "...A"},
  };
  // Holds one key per row, so a key function that merges too much, giving two different files the
  // same key, fails at the insert.
  std::set<std::string> keys;
  for (const auto& row : same) {
    auto first = platform::file_name_key(row[0]);
    ASSERT_TRUE(first.has_value()) << row[0];
    EXPECT_TRUE(keys.insert(*first).second) << "two rows share a key: " << row[0];
    for (const auto& spelling : row) {
      // Compares optionals: first is known to hold a value here, so a spelling that is refused
      // fails as well as one with a different key.
      EXPECT_EQ(platform::file_name_key(spelling), first) << spelling << " and " << row[0];
    }
  }
  // Names that stay apart: another folder, an inner dot that is no trailing one, "ß" against
  // "ss" (no full case mapping), and bytes that are no UTF-8.
  const std::vector<std::pair<std::string, std::string>> apart = {
      {"a/b", "ab"},       {"a.b", "ab"},       {"a..part", "a.part"}, {"stra\xC3\x9F" "e", "strasse"},
      {"x\xFF", "x\xFE"}, {"a /b", "a_/b"},
  };
  // In the "strasse" row the literal is split after \x9F because a hex escape would otherwise
  // swallow the following "e" as another digit.
  for (const auto& [a, b] : apart) {
    // Without this a refused name would count as different from its partner, and the next check
    // would pass for the wrong reason.
    ASSERT_TRUE(platform::file_name_key(a).has_value()) << a;
    EXPECT_NE(platform::file_name_key(a), platform::file_name_key(b)) << a << " and " << b;
  }
  // Device names are refused with an extension, in any letter case and with a space before the
  // dot. Components made only of dots or spaces have nothing left to name a file.
  for (const char* refused : {"", "/a", "a/../b", "C:x", "con", "NUL.txt", "aux .log", "COM1",
                              "lpt9.x", "conin$", "com\xC2\xB2", "...", " ", "a/. ./b"}) {
    EXPECT_EQ(platform::file_name_key(refused), std::nullopt) << refused;
  }
  // Near misses of the device names: a digit outside the reserved range, extra characters, or the
  // device name standing as the extension rather than the stem.
  for (const char* name : {"con1", "console", "com0", "com10", "lpt", "nul_", "a.con"}) {
    EXPECT_TRUE(platform::file_name_key(name).has_value()) << name;
  }
}

// Every deleting step of the clean-up, with every spelling of a listed file that an older index
// or another manifest entry may use: the listed file, and its partial file, stay.
TEST(CleanUp, NoDeletingStepTakesAListedNameWhateverItsSpelling) {
  krvn::testing::TempHome home;
  const std::filesystem::path dir = home.path() / "client";
  struct Case {
    const char* name;
    std::string listed;       // the plan lists this file (its partial file too)
    std::string other;        // the name the step deletes under
    std::string on_disk;      // the file the step would delete (the joined `other`), if not `listed`
    bool its_part_listed = true;  // `on_disk` + ".part" is the listed file's partial file too
  };
  // on_disk stays empty where safe_join turns the other spelling into the listed path itself, as
  // with "res\\a.pkg". In the last two rows the clash is with the partial: deleting under "x"
  // would also take "x.part", which is a listed file, and "D\\A" leads to "D/A.part", the same
  // name as "d/a.part" apart from case.
  const Case cases[] = {
      {"backslashes", "res/a.pkg", "res\\a.pkg", ""},
      {"a doubled separator", "res/a.pkg", "res//a.pkg", ""},
      {"an inner dot", "res/a.pkg", "res/./a.pkg", ""},
      {"another letter case", "res/a.pkg", "RES/A.pkg", "RES/A.pkg"},
      // "a.pkg..part" and "a.pkg .part" are names of their own.
      {"a trailing dot", "res/a.pkg", "res/a.pkg.", "res/a.pkg.", false},
      {"a trailing space", "res/a.pkg", "res/a.pkg ", "res/a.pkg ", false},
      {"decomposed accents", "r\xC3\xA9s/a.pkg", "re\xCC\x81s/a.pkg", "re\xCC\x81s/a.pkg"},
      {"the listed file is another's partial", "x.part", "x", ""},
      {"the partial of another spelling", "d/a.part", "D\\A", "D/A.part"},
  };
  // A step receives just the other spelling, so the index step finds the listed name through this
  // lookup. It relies on the other names being unique across the rows.
  auto listed_of = [&](const std::string& other) {
    for (const auto& c : cases) {
      if (c.other == other) return c.listed;
    }
    return std::string();
  };
  using Step = std::function<void(const std::string& other, const updater::ListedNames& listed)>;
  // The steps share one signature so that every row can be run through each of them; the index
  // step ignores the ListedNames it gets and passes the manifest files instead.
  const std::pair<const char*, Step> steps[] = {
      {"obsolete file and its partial",
       [&](const std::string& other, const updater::ListedNames& listed) {
         updater::remove_installed_files({other}, listed, dir);
       }},
      {"stale partial of a path outside the plan",
       [&](const std::string& other, const updater::ListedNames& listed) {
         updater::remove_stale_parts({other}, listed, dir);
       }},
      {"an older index's entry",
       [&](const std::string& other, const updater::ListedNames&) {
         updater::LocalIndex index;
         // Both spellings go in as separate entries, as an index does that is keyed by the raw
         // string.
         index.files[other] = {1, "aa"};
         index.files[listed_of(other)] = {1, "aa"};
         updater::remove_obsolete_files(index, {file(listed_of(other))}, dir);
         // The other spelling is forgotten: only the listed one is recorded.
         EXPECT_EQ(index.files.size(), 1u);
         EXPECT_TRUE(index.files.contains(listed_of(other)));
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [step_name, step] : steps) {
      SCOPED_TRACE(std::string(c.name) + ", " + step_name);
      // Each pairing of row and step starts from an empty folder, so files left by the previous
      // one cannot hide a deletion.
      std::filesystem::remove_all(dir);
      // rel must be a path safe_join accepts, since the result is dereferenced unchecked. A
      // failing ASSERT leaves just this lambda, not the whole test.
      auto put = [&](const std::string& rel, std::string_view bytes) {
        auto path = *updater::safe_join(dir, rel);
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(common::atomic_write(path, bytes).has_value());
      };
      put(c.listed, "listed");
      put(c.listed + ".part", "listed's partial");
      if (!c.on_disk.empty()) {
        // The same bytes as the listed file, so the checks below also hold on a disk where both
        // spellings are one file.
        put(c.on_disk, "listed");
        if (c.its_part_listed) put(c.on_disk + ".part", "listed's partial");
      }
      step(c.other, updater::ListedNames({file(c.listed)}));
      // A deleted file reads as "<missing>", which turns an unwanted deletion into a readable
      // mismatch.
      auto bytes = [&](const std::string& rel) {
        auto read = common::read_file(*updater::safe_join(dir, rel));
        return read ? *read : std::string("<missing>");
      };
      EXPECT_EQ(bytes(c.listed), "listed");
      EXPECT_EQ(bytes(c.listed + ".part"), "listed's partial");
      if (!c.on_disk.empty()) {
        EXPECT_EQ(bytes(c.on_disk), "listed");
        if (c.its_part_listed) {
          EXPECT_EQ(bytes(c.on_disk + ".part"), "listed's partial");
        }
      }
    }
  }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Planning : public UpdaterTest {};

// A file counts as unchanged when the index records it and a regular file of the right size is on
// disk. "ok" passes although the index has "AA" and the manifest "aa", so hashes compare without
// regard to case. "short" is recorded as 5 bytes but has 3, and "folder" is a directory.
TEST_F(Planning, ChangedFilesComparesIndexAndDisk) {
  write("ok", "12345");
  write("unrecorded", "12345");
  write("short", "123");
  std::filesystem::create_directories(install_dir / "folder");
  updater::LocalIndex index;
  for (const char* p : {"ok", "short", "folder", "deleted"}) index.files[p] = {5, "AA"};
  std::vector<api::ManifestFile> files;
  for (const char* p : {"ok", "unrecorded", "short", "folder", "deleted", "../evil"}) {
    files.push_back(file(p, 5, "aa"));
  }
  // Size and hash match the manifest, so the unusable path alone makes this entry count as
  // changed.
  index.files["../evil"] = {5, "aa"};
  std::vector<std::string> changed;
  for (const auto& f : updater::changed_files(files, index, install_dir)) changed.push_back(f.path);
  // The result keeps manifest order.
  EXPECT_EQ(changed, (std::vector<std::string>{"unrecorded", "short", "folder", "deleted", "../evil"}));
}

// A manifest without files leaves nothing to fetch, so planning finishes at once; the version is
// read back from disk, not from the shared state.
TEST_F(Planning, NothingPendingWritesTheIndexAndSetsReady) {
  api::Manifest manifest;
  manifest.version = "0.9.22";
  with_shared([&](updater::UpdaterShared& s) { updater::plan_update(up, s, manifest); });
  EXPECT_EQ(state(), UpdateState::of(Kind::Ready));
  EXPECT_EQ(updater::load_index(install_dir).version, std::optional<std::string>("0.9.22"));
}

TEST_F(Planning, FailedIndexSaveIsLogged) {
  // A folder where the index should be: the rename over it fails.
  std::filesystem::create_directories(install_dir / "installed.json");
  api::Manifest manifest;
  manifest.version = "0.9.22";
  // Has to exist before the planning call, or the logged line would not be captured.
  logging::CaptureForTest capture;
  with_shared([&](updater::UpdaterShared& s) { updater::plan_update(up, s, manifest); });
  // The failed save does not turn into an error state; the log line is its one trace checked here.
  EXPECT_EQ(state(), UpdateState::of(Kind::Ready));
  EXPECT_TRUE(capture.contains("cannot save installed.json: ")) << ::testing::PrintToString(capture.lines());
}

// The manifest cannot be fetched (nothing listens on the port).
TEST_F(Planning, OfflineManifestKeepsAPlanInForce) {
  // The outcome follows what is already known. With pending files, Paused is kept, otherwise the
  // index version decides between UpdateAvailable and NotInstalled. Without a plan, Ready needs
  // both a game executable and an installed version.
  struct Case {
    const char* name;
    bool plan;  // a plan with pending files is known
    Kind before;
    const char* exe;  // present in the folder, or nullptr
    bool installed;   // the index names a version
    std::string after;
  };
  const Case cases[] = {
      {"paused stays paused", true, Kind::Paused, nullptr, true, "Paused"},
      {"a known update stays known", true, Kind::Ready, nullptr, true, "UpdateAvailable"},
      {"a plan without an install", true, Kind::Error, nullptr, false, "NotInstalled"},
      {"no plan, the launcher's exe", false, Kind::Paused, "Korvane.exe", true, "Ready"},
      {"no plan, the game's exe", false, Kind::UpdateAvailable, "WorldOfTanks.exe", true, "Ready"},
      {"no plan, exe but no index", false, Kind::Ready, "WorldOfTanks.exe", false, "Error"},
      {"no plan, no exe", false, Kind::Ready, nullptr, true, "Error"},
  };
  up.api.api_base = "http://127.0.0.1:9";
  up.api.cdn_base = "http://127.0.0.1:9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(install_dir);
    if (c.exe != nullptr) write(c.exe, "MZ");
    // One fixture serves all rows, so the index, the plan and the state are reset here before each
    // refresh.
    with_shared([&](updater::UpdaterShared& s) {
      s.index = updater::LocalIndex{};
      s.effective.reset();
      s.pending.clear();
      if (c.installed) s.index.version = "1";
      if (c.plan) {
        api::Manifest effective;
        effective.version = "2";
        effective.files = {manifest_file("a", "abc")};
        s.effective = effective;
        s.pending = effective.files;
      }
      s.state = UpdateState::of(c.before);
    });
    auto refreshed = run_task(updater::refresh_manifest(up));
    // A failed fetch is no failure of the task: it still returns a value, and the outcome shows in
    // the state.
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
    EXPECT_EQ(state().name(), c.after) << state().debug();
    if (c.after == "Error") {
      EXPECT_FALSE(state().text.empty());
    }
  }
}

// File "a" is not on disk, so it stays pending in both calls and the starting state alone differs.
TEST_F(Planning, PausedStaysPausedWhilePendingAndStatesAreSentAgain) {
  api::Manifest manifest;
  manifest.version = "2";
  manifest.files = {manifest_file("a", "abc")};
  with_shared([&](updater::UpdaterShared& s) {
    s.state = UpdateState::of(Kind::Paused);
    updater::plan_update(up, s, manifest);
  });
  EXPECT_EQ(state(), UpdateState::of(Kind::Paused));
  // Paused was already the state, yet it must be sent once more.
  EXPECT_EQ(sink->states().back(), R"({"state":"Paused"})");
  // Without an installed version the pending plan is a fresh install.
  with_shared([&](updater::UpdaterShared& s) {
    s.state = UpdateState::of(Kind::Ready);
    updater::plan_update(up, s, manifest);
  });
  EXPECT_EQ(state(), UpdateState::of(Kind::NotInstalled));
}

TEST_F(Planning, DeferredOverlaysWaitForTheGame) {
  api::Manifest manifest;
  manifest.version = "1";
  std::vector<std::uint32_t> pids{42};
  // Captures pids by reference, so clearing the vector below makes the game appear closed to the
  // next planning call.
  hooks->find_running_game = [&](const std::filesystem::path&) { return pids; };
  with_shared([&](updater::UpdaterShared& s) {
    s.deferred_overlays = std::vector<std::string>{"dxvk"};
    updater::plan_update(up, s, manifest);
    EXPECT_TRUE(s.deferred_overlays.has_value());
    pids.clear();
    updater::plan_update(up, s, manifest);
    EXPECT_FALSE(s.deferred_overlays.has_value());
    // Once no game runs, the deferred list becomes the current choice of optional overlays and the
    // deferral is cleared.
    EXPECT_EQ(s.optional_overlays, std::vector<std::string>{"dxvk"});
  });
}

// "keep.pkg" stays because its name is listed, although its recorded hash "b" differs from the
// manifest's "aa".
TEST_F(Planning, ObsoleteFilesAndTheirPartsAreRemoved) {
  write("old.pkg", "x");
  write("old.pkg.part", "x");
  write("keep.pkg", "y");
  updater::LocalIndex index;
  index.files["old.pkg"] = {1, "a"};
  index.files["keep.pkg"] = {1, "b"};
  index.files["../outside"] = {1, "c"};
  updater::remove_obsolete_files(index, {file("keep.pkg")}, install_dir);
  EXPECT_FALSE(exists("old.pkg"));
  EXPECT_FALSE(exists("old.pkg.part"));
  EXPECT_TRUE(exists("keep.pkg"));
  // The entry "../outside", which safe_join would refuse, is dropped from the index along with
  // "old.pkg": three entries become one.
  EXPECT_EQ(index.files.size(), 1u);
}

}  // namespace
}  // namespace krvn::updater_test
