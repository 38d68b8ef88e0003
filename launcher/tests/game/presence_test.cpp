/*
 * Checks the chain from the game's growing log to the activity that is shown for the player. New
 * bytes are read from a remembered offset, a follower joins them into whole lines, the newest
 * usable space line sets the phase, and the phase with its texts becomes a JSON payload. The
 * offset, the follower's pending text and the phase state live with the caller and must be passed
 * on from one read to the next. The map tests cover the title shown in a battle, taken from a
 * translation catalogue or, failing that, made from the map's name.
 */
#include "game/presence.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "game/map_titles.hpp"
#include "testing/temp_home.hpp"

namespace krvn::game {
namespace {

using Kind = GamePhase::Kind;

// Spaces before the name are skipped, and the name ends at the next space or slash. With a slash
// in first place nothing is left, so there is no map.
TEST(Presence, MapNameOfSpaceLines) {
  struct Case {
    const char* line;
    std::optional<std::string> map;
  } cases[] = {
      {"INFO: [SPACE] Loading space: spaces/05_prohorovka", "05_prohorovka"},
      {"[SPACE] Loading space: spaces/  hangar/x y", "hangar"},
      {"[SPACE] Loading space: spaces/el_hallouf trailing", "el_hallouf"},
      {"[SPACE] Loading space: spaces//hangar", std::nullopt},
      {"[SPACE] Loading space: spaces/", std::nullopt},
      {"[SPACE] Loading space: other/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(space_map_name(c.line), c.map) << c.line;
}

TEST(Presence, PhaseFollowsTheNewestSpaceLine) {
  const std::string garage = "[SPACE] Loading space: spaces/hangar";
  const std::string map = "[SPACE] Loading space: spaces/01_karelia";
  // The arguments after the lines are the current time and the start of the game. A battle takes
  // the current time as its start, while the garage goes back to the start of the game, here 100.
  PhaseState state{{}, 100};
  update_phase(state, {garage, map}, 500, 100);
  EXPECT_EQ(state.phase, (GamePhase{Kind::Battle, "01_karelia"}));
  EXPECT_EQ(state.activity_start, 500);
  update_phase(state, {map}, 600, 100);  // the same map keeps its start
  EXPECT_EQ(state.activity_start, 500);
  update_phase(state, {"[SPACE] Loading space: spaces/ /", "plain line"}, 650, 100);
  EXPECT_EQ(state.phase.map, "01_karelia");  // an empty name decides nothing
  update_phase(state, {"[SPACE] Loading space: spaces/02_malinovka", "[SPACE] Loading space: spaces/"},
               700, 100);
  EXPECT_EQ(state.phase.map, "02_malinovka");  // an older line of the same read decides
  EXPECT_EQ(state.activity_start, 700);
  // Lines are in log order, so the garage at the end wins over the map before it.
  update_phase(state, {map, garage}, 800, 100);
  EXPECT_EQ(state.phase.kind, Kind::Garage);
  EXPECT_EQ(state.activity_start, 100);
}

TEST(Presence, FollowerJoinsSplitLinesAndCapsThePendingText) {
  LogFollower follower;
  EXPECT_TRUE(follower.feed("par").empty());
  // The first piece "par" had no line feed and was held back, so it becomes the head of "part
  // one". The text after the last line feed waits in turn.
  EXPECT_EQ(follower.feed("t one\r\ntwo\n\nthr"), (std::vector<std::string>{"part one", "two", ""}));
  EXPECT_EQ(follower.pending(), "thr");
  // A log without line feeds keeps only its newest 64 KiB, whole characters only.
  std::string big;
  // 200000 bytes of two-byte letters are far above the limit. Cutting may have to drop half a
  // letter at the front, hence the allowance of one byte below the limit.
  for (int i = 0; i < 100000; ++i) big += "ж";
  EXPECT_TRUE(follower.feed(big).empty());
  EXPECT_LE(follower.pending().size(), kPendingLimit);
  EXPECT_GE(follower.pending().size(), kPendingLimit - 1);
  EXPECT_EQ(follower.pending().substr(0, 2), "ж");
  EXPECT_EQ(follower.feed("\n").size(), 1u);
  EXPECT_TRUE(follower.pending().empty());
}

TEST(Presence, LogReadsResumeAndRestartOnAShorterFile) {
  testing::TempHome home;
  const auto path = home.path() / "python.log";
  std::uint64_t offset = 0;
  LogFollower follower;
  EXPECT_TRUE(read_new_log_lines(path, offset, follower).empty());  // missing
  std::ofstream(path, std::ios::binary) << "aaaa\nbb";
  EXPECT_EQ(read_new_log_lines(path, offset, follower), std::vector<std::string>{"aaaa"});
  // All 7 bytes are consumed, including "bb", which now lives in the follower and not in the file
  // position.
  EXPECT_EQ(offset, 7u);
  // The file is now 4 bytes, shorter than the offset of 7, so reading starts over at 0. The
  // pending "bb" must go as well, or the first line would come out as "bbnew".
  std::ofstream(path, std::ios::binary) << "new\n";  // the game started a new log
  EXPECT_EQ(read_new_log_lines(path, offset, follower), std::vector<std::string>{"new"});
  // 10 MiB appended at once take three passes.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(10 << 20, 'x') << "\n";
  int passes = 0;
  std::vector<std::string> lines;
  // A pass reads a bounded piece and returns no line until the line feed at the very end arrives,
  // so the loop counts the passes. The offset then covers the 4 old bytes, the 10 MiB and the line
  // feed.
  while (lines.empty()) {
    lines = read_new_log_lines(path, offset, follower);
    ++passes;
  }
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(offset, 4u + (10u << 20) + 1u);
}

TEST(Presence, ActivityPayloads) {
  PhaseState state{{Kind::Battle, "01_karelia"}, 1234};
  // There are no texts for "de" in this result: the Russian ones are used. Keys are written in
  // sorted order, which makes comparing the whole dump possible.
  const auto activity = build_activity(presence_texts("de"), state, "Карелия", "https://x.test");
  EXPECT_EQ(activity.dump(),
            R"({"assets":{"large_image":"logo","large_text":"Korvane"},"buttons":[{"label":"Играть в Korvane","url":"https://x.test"}],"details":"В бою","state":"Карелия","timestamps":{"start":1234},"type":0})");
  state.phase = {Kind::Garage, {}};
  // The empty map title leaves the "state" key out altogether instead of sending an empty value.
  const auto garage = build_activity(presence_texts("pl"), state, "", "u");
  EXPECT_FALSE(garage.contains("state"));
  EXPECT_EQ(garage["details"], "W garażu");
  EXPECT_EQ(presence_texts("uk").button, "Грати в Korvane");
  EXPECT_EQ(presence_texts("en").starting, "Starting the game");
  EXPECT_EQ(handshake_payload("42").dump(), R"({"client_id":"42","v":1})");
  EXPECT_EQ(set_activity_payload(common::Json::object(), 7, "n").dump(),
            R"({"args":{"activity":{},"pid":7},"cmd":"SET_ACTIVITY","nonce":"n"})");
}

// Digits go only when an underscore follows them, so "05_" is removed but "1a" stays; a name of
// nothing else gives an empty title. Doubled underscores make one space. A leading "ß" grows to
// "SS", so capitals can change the length.
TEST(MapTitles, FromTheMapName) {
  struct Case {
    const char* map;
    const char* title;
  } cases[] = {
      {"05_prohorovka", "Prohorovka"}, {"el_hallouf", "El Hallouf"}, {"_x", "X"},
      {"1a_b", "1a B"},                {"99_", ""},                  {"a__b", "A B"},
      {"straße_ßig", "Straße SSig"},  {"ёлки", "Ёлки"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_map_name(c.map), c.title) << c.map;
}

// A .mo file with `count` entries, written by hand so that the malformed and huge cases can be
// made too.
std::string make_mo(const std::vector<std::pair<std::string, std::string>>& entries,
                    bool big_endian, std::uint32_t claimed_count = 0) {
  // The header is seven 32-bit words, so the first table starts at byte 28. Each table takes 8
  // bytes an entry: with three entries the translations start at 52 and the strings at 76.
  const std::uint32_t n = static_cast<std::uint32_t>(entries.size());
  std::string out;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      // The highest byte goes first for big endian (shifts 24, 16, 8, 0) and last for little
      // endian.
      const int shift = big_endian ? 8 * (3 - i) : 8 * i;
      out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
  };
  const std::uint32_t ids = 28, trans = ids + 8 * n;
  std::uint32_t data = trans + 8 * n;
  put(0x950412de);
  put(0);
  // A claimed count of 0 means the true one; any other value lies in the header while the tables
  // keep their real size.
  put(claimed_count ? claimed_count : n);
  put(ids);
  put(trans);
  put(0);
  put(0);
  std::string strings;
  std::vector<std::uint32_t> id_offsets, tr_offsets;
  for (const auto& [id, tr] : entries) {
    // Offsets count from the start of the file, so the size of header and tables is already in
    // them. They are gathered first because the tables come before the strings.
    id_offsets.push_back(data + static_cast<std::uint32_t>(strings.size()));
    strings += id + '\0';
    tr_offsets.push_back(data + static_cast<std::uint32_t>(strings.size()));
    strings += tr + '\0';
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    // The stored length leaves out the zero byte that ends the string.
    put(static_cast<std::uint32_t>(entries[i].first.size()));
    put(id_offsets[i]);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    put(static_cast<std::uint32_t>(entries[i].second.size()));
    put(tr_offsets[i]);
  }
  return out + strings;
}

TEST(MapTitles, CatalogueLookup) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"01_karelia/name", "  Карелия "}, {"blank/name", "  "}, {"bad/name", "\xff"}};
  for (bool big : {false, true}) {
    const auto mo = make_mo(entries, big);
    EXPECT_EQ(mo_lookup(mo, "01_karelia/name"), "Карелия");
    EXPECT_FALSE(mo_lookup(mo, "blank/name"));
    EXPECT_FALSE(mo_lookup(mo, "bad/name"));
    EXPECT_FALSE(mo_lookup(mo, "01_karelia/nam"));
    // 19 bytes end inside the fifth header word, so the place of the translations cannot be read.
    EXPECT_FALSE(mo_lookup(mo.substr(0, 19), "01_karelia/name"));
  }
  // A count that points past the file only finds what lies inside it.
  EXPECT_EQ(mo_lookup(make_mo(entries, false, 5000000), "01_karelia/name"), "Карелия");
  EXPECT_FALSE(mo_lookup("\xde\x12\x04", "x"));
  EXPECT_FALSE(mo_lookup(std::string(20, '\0'), "x"));
  // The search stops after 100000 entries.
  std::vector<std::pair<std::string, std::string>> many(kMaxCatalogueEntries,
                                                        {"filler/name", "F"});
  many.emplace_back("late/name", "Late");
  EXPECT_FALSE(mo_lookup(make_mo(many, false), "late/name"));
  many.erase(many.begin());
  EXPECT_EQ(mo_lookup(make_mo(many, false), "late/name"), "Late");
}

TEST(MapTitles, FilesMadeByMsgfmtInBothByteOrders) {
  testing::TempHome home;
  const auto po = home.path() / "arenas.po";
  // The header entry declares the charset for the Cyrillic text in the translation.
  std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                       "msgid \"05_prohorovka/name\"\nmsgstr \"Прохоровка\"\n";
  const auto dir = home.path() / "game";
  std::filesystem::create_directories(dir / "res/text/lc_messages");
  for (const char* order : {"little", "big"}) {
    // The test needs msgfmt on the machine; without it the command fails and the test stops here.
    // The quotes keep paths with spaces whole.
    const std::string command = "msgfmt --endianness=" + std::string(order) + " -o '" +
                                (dir / "res/text/lc_messages/arenas.mo").string() + "' '" +
                                po.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(map_title(dir, "05_prohorovka"), "Прохоровка") << order;
    // The catalogue is there but has no such entry, so the title is made from the name, as it is
    // when the game folder itself is missing.
    EXPECT_EQ(map_title(dir, "el_hallouf"), "El Hallouf") << order;
  }
  EXPECT_EQ(map_title(home.path() / "none", "05_prohorovka"), "Prohorovka");
}

}  // namespace
}  // namespace krvn::game
