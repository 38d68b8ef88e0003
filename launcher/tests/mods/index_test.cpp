/*
 * Checks the installed-mods index as text and on disk, then the pruning of empty folders and the
 * busy check that can refuse work on mods. The index tests go from exact serialized bytes through
 * lenient and strict parsing to load and save in a temporary game folder. Load and save share
 * krvn_mods.json, with .tmp and .corrupt beside it, so those tests look at the neighbouring files
 * too.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "session/state.hpp"
#include "logging/log_capture.hpp"
#include "mods/index.hpp"
#include "testing/temp_home.hpp"
#include "updater/handle.hpp"

namespace krvn::mods {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  auto bytes = common::read_file(path);
  return bytes ? *bytes : std::string("<missing>");
}

// Binary mode keeps line endings as given on every platform, and the temporary stream is closed
// before the function returns.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(InstalledIndex, ExactBytes) {
  EXPECT_EQ(serialize_installed_mods({}), "{\n  \"mods\": {}\n}");
  InstalledState state;
  // Initializers follow the field order version, name, files, backups, installed_at. The quote and
  // newline in this name must come out escaped.
  state.mods["b"] = {"2", "B \"q\"\n", {}, {}, 0};
  state.mods["a"] = {"1", "\xc4\x85", {{"res_mods/0.9.7/x", 3, "AB"}}, {"res_mods/0.9.7/y"}, 17};
  // Keys are ordered by byte value, so "B" (0x42) is written before "a" (0x61) and "b" (0x62),
  // whatever the insertion order.
  state.mods["B"] = {"3", "Up", {}, {}, 5};
  // The two UTF-8 bytes of the name stay unescaped, the digest keeps its letter case, and empty
  // lists are written as [] on one line.
  EXPECT_EQ(serialize_installed_mods(state),
            "{\n"
            "  \"mods\": {\n"
            "    \"B\": {\n"
            "      \"version\": \"3\",\n"
            "      \"name\": \"Up\",\n"
            "      \"files\": [],\n"
            "      \"backups\": [],\n"
            "      \"installed_at\": 5\n"
            "    },\n"
            "    \"a\": {\n"
            "      \"version\": \"1\",\n"
            "      \"name\": \"\xc4\x85\",\n"
            "      \"files\": [\n"
            "        {\n"
            "          \"path\": \"res_mods/0.9.7/x\",\n"
            "          \"size\": 3,\n"
            "          \"sha256\": \"AB\"\n"
            "        }\n"
            "      ],\n"
            "      \"backups\": [\n"
            "        \"res_mods/0.9.7/y\"\n"
            "      ],\n"
            "      \"installed_at\": 17\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"version\": \"2\",\n"
            "      \"name\": \"B \\\"q\\\"\\n\",\n"
            "      \"files\": [],\n"
            "      \"backups\": [],\n"
            "      \"installed_at\": 0\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(parse_installed_mods(*serialize_installed_mods(state)), state);
}

TEST(InstalledIndex, Reading) {
  const std::string file = R"({"path":"p","size":1,"sha256":"h"})";
  // The first record also carries an unknown "future" member, which must not make parsing fail.
  auto read = parse_installed_mods(R"({"mods":{"a":{"version":"1","name":"A","files":[)" + file +
                                   R"(],"future":{"x":[1]}},"a":{"version":"2","name":"A2","files":[]}}})");
  ASSERT_TRUE(read) << read.error();
  // A repeated slug keeps its later record; missing backups and time take their defaults.
  EXPECT_EQ(read->mods.at("a"), (InstalledMod{"2", "A2", {}, {}, 0}));
  EXPECT_EQ(parse_installed_mods("{}"), InstalledState{});
  // Each text has one defect: a file without its digest, backups present but null, a fractional
  // time, a member repeated inside a record, a byte that is not valid UTF-8, and text after the
  // closing brace. So absent backups are accepted but null ones are not, and a repeated slug is
  // accepted but a repeated member is not. The 0xff byte sits in an ordinary literal between two
  // raw ones because raw strings do not process escapes.
  for (std::string bad : {
           std::string(R"({"mods":{"a":{"version":"1","name":"A","files":[{"path":"p","size":1}]}}})"),
           std::string(R"({"mods":{"a":{"version":"1","name":"A","files":[],"backups":null}}})"),
           std::string(R"({"mods":{"a":{"version":"1","name":"A","files":[],"installed_at":1.5}}})"),
           std::string(R"({"mods":{"a":{"version":"1","version":"1","name":"A","files":[]}}})"),
           std::string(R"({"mods":{"a":{"version":"1","name":"A)" "\xff" R"(","files":[]}}})"),
           std::string(R"({"mods":{}} x)"),
       }) {
    EXPECT_FALSE(parse_installed_mods(bad)) << bad;
  }
}

TEST(InstalledIndex, UnknownMembersAreDroppedAtTheNextSave) {
  krvn::testing::TempHome home;
  const fs::path dir = home.path() / "game";
  write(dir / "krvn_mods.json",
        R"({"mods":{"a":{"version":"1","name":"A","files":[],"future":true}},"extra":1})");
  const InstalledState state = load_installed_mods(dir);
  // Guards the byte comparison below: had the load fallen back to an empty state, saving that
  // would still match its own serialization.
  ASSERT_EQ(state.mods.size(), 1u);
  ASSERT_TRUE(save_installed_mods(state, dir));
  EXPECT_EQ(read(dir / "krvn_mods.json"), *serialize_installed_mods(state));
  EXPECT_FALSE(fs::exists(dir / "krvn_mods.json.tmp"));
  // No .corrupt file may appear, since unknown members do not count as corruption.
  EXPECT_FALSE(fs::exists(dir / "krvn_mods.json.corrupt"));
}

TEST(InstalledIndex, ACorruptIndexIsMovedAsideBeforeTheNextSave) {
  krvn::testing::TempHome home;
  const fs::path dir = home.path() / "game";
  write(dir / "krvn_mods.json", R"({"mods":{"a":{"version":"1"}}})");
  // One record without name and files makes the whole index read as empty instead of failing the
  // caller.
  EXPECT_EQ(load_installed_mods(dir), InstalledState{});
  // Capturing starts after the first load, so the message checked at the end cannot come from that
  // read.
  logging::CaptureForTest capture;
  InstalledState one;
  one.mods["b"] = {"1", "B", {}, {}, 0};
  ASSERT_TRUE(save_installed_mods(one, dir));
  // The unreadable bytes are kept exactly, while the new index holds just the state passed to
  // save.
  EXPECT_EQ(read(dir / "krvn_mods.json.corrupt"), R"({"mods":{"a":{"version":"1"}}})");
  EXPECT_EQ(load_installed_mods(dir), one);
  EXPECT_TRUE(capture.contains("moved aside"));
}

TEST(InstalledIndex, AFailedRenameKeepsTheOldIndex) {
  krvn::testing::TempHome home;
  const fs::path dir = home.path() / "game";
  // A file cannot be renamed over a folder, which forces the save to fail; the inner folder shows
  // that nothing was cleared to make room.
  fs::create_directories(dir / "krvn_mods.json" / "inside");  // a folder in the index's place
  auto saved = save_installed_mods({}, dir);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(dir / "krvn_mods.json" / "inside"));
}

TEST(PruneEmptyDirs, StopsAtTheFloorAndAtFoldersStillInUse) {
  krvn::testing::TempHome home;
  const fs::path dir = home.path() / "game";
  const fs::path floor = dir / "res_mods" / "0.9.7";
  fs::create_directories(floor / "a" / "b");
  // The named file need not exist. Pruning starts at its parent, removes b and then a, and stops
  // at 0.9.7 although that folder is now empty too.
  prune_empty_dirs(dir, "res_mods/0.9.7/a/b/gone.xml");
  EXPECT_FALSE(fs::exists(floor / "a"));
  EXPECT_TRUE(fs::is_directory(floor));

  fs::create_directories(floor / "a" / "b");
  write(floor / "a" / "keep.xml", "k");
  prune_empty_dirs(dir, "res_mods/0.9.7/a/b/gone.xml");
  EXPECT_FALSE(fs::exists(floor / "a" / "b"));
  EXPECT_TRUE(fs::exists(floor / "a" / "keep.xml"));

  // Nothing outside the floor is removed, whatever the path says.
  fs::create_directories(dir / "outside" / "empty");
  prune_empty_dirs(dir, "outside/empty/x");
  // This path begins with the floor's text but resolves to outside/empty/x, so comparing raw
  // prefixes would not be enough.
  prune_empty_dirs(dir, "res_mods/0.9.7/../../outside/empty/x");
  EXPECT_TRUE(fs::is_directory(dir / "outside" / "empty"));
}

TEST(CheckModsBusy, StatesAndTheRunningGame) {
  using Kind = updater::UpdateState::Kind;
  struct Case {
    Kind state;
    bool game;
    std::optional<std::string> refusal;
  };
  // Running refuses even when no game process is found, and a found process refuses even in Ready.
  // With Downloading and a process together, "game_running" wins over "update_busy".
  const std::vector<Case> cases = {
      {Kind::NotInstalled, false, std::nullopt}, {Kind::UpdateAvailable, false, std::nullopt},
      {Kind::Paused, false, std::nullopt},       {Kind::Ready, false, std::nullopt},
      {Kind::Error, false, std::nullopt},        {Kind::Downloading, false, "update_busy"},
      {Kind::Verifying, false, "update_busy"},   {Kind::Running, false, "game_running"},
      {Kind::Downloading, true, "game_running"}, {Kind::Ready, true, "game_running"},
  };
  for (const Case& c : cases) {
    updater::UpdaterShared shared;
    shared.state.kind = c.state;
    auto up = std::make_shared<updater::Updater>(
        updater::make_updater(nullptr, api::ApiClient{}, std::move(shared), 0));
    auto hooks = std::make_shared<updater::JobHooks>();
    const bool game = c.game;
    // One process id means the game is running and an empty list means it is not. The hook ignores
    // the folder it is given, so "/nowhere" will do below.
    hooks->find_running_game = [game](const fs::path&) {
      return game ? std::vector<std::uint32_t>{42} : std::vector<std::uint32_t>{};
    };
    up->hooks = hooks;
    AppState state(Config{}, api::ApiClient{}, up);
    auto checked = check_mods_busy(state, "/nowhere");
    if (c.refusal) {
      EXPECT_EQ(checked, std::unexpected(AppError::validation(*c.refusal)))
          << static_cast<int>(c.state);
    } else {
      EXPECT_TRUE(checked) << static_cast<int>(c.state);
    }
  }
}

}  // namespace
}  // namespace krvn::mods
