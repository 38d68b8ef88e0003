// The strict readers and fixed writers of the API's record families, one table per family:
// each row is an answer text and either "ok " + the page's JSON or a part of the error text.
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/manifest.hpp"
#include "api/social.hpp"
#include "api/stats.hpp"
#include "record_table.hpp"

namespace krvn::api {
namespace {

using krvn::testing::Case;
using krvn::testing::reader;
using krvn::testing::Reader;
using krvn::testing::run;

// Holds what a friend looks like when the answer gives just `dbid` and `nick`: the two flags
// become false and the other seven members are written as null instead of being left out. It has
// no "ok " in front, so the rows that compare against it add that themselves.
const std::string kBareFriend =
    R"({"dbid":7,"nick":"W","online":false,"in_battle":false,"vehicle":null,"last_online":null,)"
    R"("clan":null,"global_rating":null,"source":null,"online_changed_at":null,"since":null})";

// The friend and search readers are called by their own names and have their own writers, so each
// is wrapped by hand in the shape `run` expects: "ok " plus the written JSON on success, the bare
// error text on failure. Without the "ok " a successful read would be taken for an error text and
// checked by the wrong branch.
TEST(RecordFamiliesTest, FriendsAndPlayerSearch) {
  // Reads the whole friends page, in which `dbid` and the counts stand beside the list. Those
  // counts are taken from the answer and not from the list: three friends without a `count` still
  // give 0.
  const Reader friends = [](std::string_view t) {
    auto v = read_friends_response(t);
    return v ? "ok " + friends_response_json(*v).dump() : v.error();
  };
  // Reads one friend object on its own, so the rows about its members need no page around them.
  const Reader one = [](std::string_view t) {
    auto v = read_friend(t);
    return v ? "ok " + write_friend(*v).dump() : v.error();
  };
  // Reads search hits, which carry four members (`dbid`, `nick`, `online`, `clan`) where a friend
  // carries eleven.
  const Reader search = [](std::string_view t) {
    auto v = read_search_response(t);
    return v ? "ok " + search_response_json(*v).dump() : v.error();
  };
  // Null is accepted for members that may be absent, such as `limit`, and refused for lists, flags
  // and `nick`. Ranges are tested at the edge: 4294967295 fits a u32 and 4294967296 does not. An
  // array fills members by position, so [5, false, 1] sets `dbid`, `has_played` and `count` and
  // leaves the rest at their defaults. It may stop once the required members are given: [7,
  // "Wolverine"] is a hit, [7] lacks the nick. A friend has eleven members, so the twelfth element
  // in "friend array too long" is left over and reported as trailing characters.
  run({
      {"empty friends answer", friends, "{}",
       R"(ok {"dbid":0,"has_played":true,"count":0,"online":0,"limit":null,"friends":[]})"},
      {"count not recomputed", friends,
       R"({"friends": [{"dbid":1,"nick":"a"},{"dbid":2,"nick":"b"},{"dbid":3,"nick":"c"}]})",
       "ok~ {\"dbid\":0,\"has_played\":true,\"count\":0,"},
      {"null limit", friends, R"({"limit": null})",
       R"(ok {"dbid":0,"has_played":true,"count":0,"online":0,"limit":null,"friends":[]})"},
      {"null friends", friends, R"({"friends": null})", "invalid type: null"},
      {"u32 count overflow", friends, R"({"count": 4294967296})", "expected u32"},
      {"largest limit", friends, R"({"limit": 4294967295})",
       "ok {\"dbid\":0,\"has_played\":true,"
       "\"count\":0,\"online\":0,\"limit\":"
       "4294967295,\"friends\":[]}"},
      {"null answer", friends, "null", "struct FriendsResponse"},
      {"array form", friends, R"([5, false, 1])",
       R"(ok {"dbid":5,"has_played":false,"count":1,"online":0,"limit":null,"friends":[]})"},
      {"bare friend", one, R"({"dbid": 7, "nick": "W"})", "ok " + kBareFriend},
      {"unknown members skipped", one,
       R"({"x": {"y": [1, {"dbid": "no"}]}, "dbid": 7, "nick": "W", "z": null})",
       "ok " + kBareFriend},
      {"trailing white space", one, "{\"dbid\": 7, \"nick\": \"W\"} \r\n\t", "ok " + kBareFriend},
      {"trailing text", one, R"({"dbid": 7, "nick": "W"} x)", "trailing characters"},
      {"duplicate equal values", one, R"({"dbid": 7, "dbid": 7, "nick": "W"})",
       "duplicate field `dbid`"},
      {"missing nick", one, R"({"dbid": 7})", "missing field `nick`"},
      {"negative dbid", one, R"({"dbid": -1, "nick": "W"})", "expected u64"},
      {"fractional dbid", one, R"({"dbid": 1.5, "nick": "W"})", "expected u64"},
      {"dbid as text", one, R"({"dbid": "7", "nick": "W"})", "invalid type: string"},
      {"null nick", one, R"({"dbid": 7, "nick": null})", "invalid type: null"},
      {"null online", one, R"({"dbid": 7, "nick": "W", "online": null})", "invalid type: null"},
      {"vehicle without name", one, R"({"dbid": 7, "nick": "W", "vehicle": {"typeCD": 1}})",
       "missing field `name`"},
      {"vehicle with only a name", one, R"({"dbid": 1, "nick": "a", "vehicle": {"name": "T"}})",
       R"(ok {"dbid":1,"nick":"a","online":false,"in_battle":false,"vehicle":{"typeCD":0,)"
       R"("name":"T","nation":"","level":0,"icon_url":null},"last_online":null,"clan":null,)"
       R"("global_rating":null,"source":null,"online_changed_at":null,"since":null})"},
      {"tier beyond u8", one, R"({"dbid": 1, "nick": "a", "vehicle": {"name": "T", "level": 256}})",
       "expected u8"},
      {"clan without abbrev", one, R"({"dbid": 1, "nick": "a", "clan": {"name": "K"}})",
       "missing field `abbrev`"},
      {"rating beyond i64", one,
       R"({"dbid": 1, "nick": "a", "global_rating": 9223372036854775808})", "expected i64"},
      {"negative rating", one, R"({"dbid": 1, "nick": "a", "global_rating": -5})",
       "ok~ {\"dbid\":1,\"nick\":\"a\",\"online\":false,\"in_battle\":false,\"vehicle\":null,"
       "\"last_online\":null,\"clan\":null,\"global_rating\":-5,"},
      {"friend array too long", one, R"([1, "a", false, false, null, null, null, null, null,
                                         null, null, 0])",
       "trailing characters"},
      {"empty search", search, "{}", R"(ok {"players":[]})"},
      {"hit as array", search, R"({"players": [[7, "Wolverine"]]})",
       R"(ok {"players":[{"dbid":7,"nick":"Wolverine","online":false,"clan":null}]})"},
      {"hit array too short", search, R"({"players": [[7]]})", "struct PlayerHit with 4 elements"},
      {"hit clan written", search,
       R"({"players": [{"dbid": 1, "nick": "a", "online": true, "clan": {"abbrev": "KR"}}]})",
       R"(ok {"players":[{"dbid":1,"nick":"a","online":true,"clan":{"abbrev":"KR","name":null}}]})"},
      {"null players", search, R"({"players": null})", "invalid type: null"},
      {"search answer not an object", search, "5", "struct SearchResponse"},
  });
}

// Pins the sort keys in their order: online before offline, then out of battle before in battle,
// then the newest `last_online`, with friends that have no time at the end of their group. "idle"
// therefore comes first although it has no time, because the battle flag is compared before the
// time.
TEST(RecordFamiliesTest, FriendOrderIsOnlineThenIdleThenNewest) {
  // `seen` is optional because a friend without a time is a case of its own, different from one
  // with a very old time.
  auto make = [](std::string nick, bool online, bool in_battle, std::optional<std::string> seen) {
    Friend f;
    f.nick = std::move(nick);
    f.online = online;
    f.in_battle = in_battle;
    f.last_online = std::move(seen);
    return f;
  };
  // The input starts with a friend in battle so that leaving the list untouched would fail.
  // "offline-prefix" has the same time as "offline" but without the final Z, which makes its text
  // a prefix of the other; it is expected second, as in a descending comparison of the texts.
  std::vector<Friend> friends = {
      make("battle-new", true, true, "2026-09-17T10:12:00Z"),
      make("idle", true, false, std::nullopt),
      make("battle-old", true, true, "2026-09-17T09:58:00Z"),
      make("offline", false, false, "2026-09-16T22:05:00Z"),
      make("never", false, false, std::nullopt),
      make("offline-prefix", false, false, "2026-09-16T22:05:00"),
      make("never-2", false, false, std::nullopt),
  };
  // Sorts in place, so the nicks have to be collected afterwards.
  sort_friends(friends);
  std::vector<std::string> order;
  for (const Friend& f : friends) order.push_back(f.nick);
  // "never" and "never-2" are equal in all the keys and are expected in their input order, so a
  // sort that may swap equal elements would not keep this rule.
  EXPECT_EQ(order, (std::vector<std::string>{"idle", "battle-new", "battle-old", "offline",
                                             "offline-prefix", "never", "never-2"}));
}

// Unlike `kBareFriend` this text already begins with "ok ", so a row uses it as it stands.
// `has_played` defaults to false here, while the friends page defaults to true; a shared default
// for both would break one of the two tables.
const std::string kEmptyMedals =
    R"(ok {"dbid":0,"has_played":false,"total":0,"medals":[],"mastery":{"ace":0,)"
    R"("first_class":0,"second_class":0,"third_class":0},"mastery_levels":[],)"
    R"("mastery_vehicles":[]})";

// Tallies without entries are written as empty objects and the vehicle list as an empty array, not
// as null, so a page that reads them finds the same shapes with or without vehicles.
const std::string kEmptyGarage =
    R"(ok {"dbid":0,"has_played":false,"count":0,"slots":0,"by_nation":{},"by_class":{},)"
    R"("by_level":{},"mastery_counts":{},"vehicles":[]})";

// Both pages go through the generic `reader<T>()`, so these rows check the record descriptions of
// the nested types as well: an error inside a medal or a vehicle fails the whole page.
TEST(RecordFamiliesTest, MedalsAndGarage) {
  const Reader medals = reader<MedalsResponse>();
  const Reader garage = reader<VehiclesResponse>();
  // Holds the five members a vehicle must have and leaves the closing brace off on purpose, so
  // that a row can append further members before closing it. A row that adds nothing still has to
  // supply the brace itself, as "minimal vehicle" does with "}]}".
  const std::string minimal_vehicle =
      R"({"typeCD": 1, "name": "T-34", "nation": "ussr", "level": 5, "class": "mediumTank")";
  // Repeated names are treated in two ways. In a record they are an error, as with `total` or
  // `invID`; in a tally the later value replaces the earlier, so "8" given as 1 and then as 4 ends
  // as 4. Tally keys are sorted as text, which puts "10" between "1" and "8". Integers are judged
  // by their form too: level 5.0 is refused although it is whole. A medal array needs its first
  // three of seven elements; a vehicle array with four of seventeen stops before the required
  // nation. `count` 20 stays 20 beside a single vehicle.
  run({
      {"empty medals answer", medals, "{}", kEmptyMedals},
      {"medal defaults", medals, R"({"medals": [{"block": "b", "record": "r", "name": "n"}]})",
       R"(ok {"dbid":0,"has_played":false,"total":0,"medals":[{"block":"b","record":"r",)"
       R"("name":"n","descr":"","single":false,"value":0,"icon_url":null}],"mastery":{"ace":0,)"
       R"("first_class":0,"second_class":0,"third_class":0},"mastery_levels":[],)"
       R"("mastery_vehicles":[]})"},
      {"medal as array", medals, R"({"medals": [["achievements", "warrior", "Top Gun"]]})",
       "ok~ {\"dbid\":0,\"has_played\":false,\"total\":0,\"medals\":[{\"block\":\"achievements\","
       "\"record\":\"warrior\",\"name\":\"Top Gun\",\"descr\":\"\",\"single\":false,\"value\":0,"},
      {"medal array too short", medals, R"({"medals": [["a", "b"]]})",
       "struct Medal with 7 elements"},
      {"medal without record", medals, R"({"medals": [{"block": "b", "name": "n"}]})",
       "missing field `record`"},
      {"value beyond u32", medals,
       R"({"medals": [{"block": "b", "record": "r", "name": "n", "value": 4294967296}]})",
       "expected u32"},
      {"mastery level 256", medals, R"({"mastery_levels": [{"level": 256}]})", "expected u8"},
      {"mastery level -1", medals, R"({"mastery_levels": [{"level": -1}]})", "expected u8"},
      {"negative typeCD", medals,
       R"({"mastery_vehicles": [{"typeCD": -5, "level": 1, "name": "x"}]})", "expected u64"},
      {"null mastery", medals, R"({"mastery": null})", "struct MasteryCounts"},
      {"duplicate total", medals, R"({"total": 1, "total": 2})", "duplicate field `total`"},
      {"null medals answer", medals, "null", "struct MedalsResponse"},
      {"medals trailing text", medals, "{} {}", "trailing characters"},
      {"empty garage answer", garage, "{}", kEmptyGarage},
      {"minimal vehicle", garage, R"({"vehicles": [)" + minimal_vehicle + "}]}",
       R"(ok {"dbid":0,"has_played":false,"count":0,"slots":0,"by_nation":{},"by_class":{},)"
       R"("by_level":{},"mastery_counts":{},"vehicles":[{"invID":0,"typeCD":1,"key":"",)"
       R"("name":"T-34","shortName":null,"nation":"ussr","nationName":null,"level":5,)"
       R"("class":"mediumTank","premium":false,"crew":0,"locked":false,"mastery":0,)"
       R"("mastery_icon_url":null,"icon_url":null,"class_icon_url":null,)"
       R"("nation_icon_url":null}]})"},
      {"vehicle without class", garage,
       R"({"vehicles": [{"typeCD": 1, "name": "T", "nation": "ussr", "level": 5}]})",
       "missing field `class`"},
      {"repeated member in a vehicle", garage,
       R"({"vehicles": [)" + minimal_vehicle + R"(, "invID": 1, "invID": 2}]})",
       "duplicate field `invID`"},
      {"fractional level", garage,
       R"({"vehicles": [{"typeCD": 1, "name": "T", "nation": "u", "level": 5.0, "class": "c"}]})",
       "expected u8"},
      {"level as text", garage,
       R"({"vehicles": [{"typeCD": 1, "name": "T", "nation": "u", "level": "5", "class": "c"}]})",
       "invalid type: string"},
      {"premium as number", garage, R"({"vehicles": [)" + minimal_vehicle + R"(, "premium": 1}]})",
       "invalid type: integer"},
      {"null vehicles", garage, R"({"vehicles": null})", "invalid type: null"},
      {"null short name", garage,
       R"({"vehicles": [)" + minimal_vehicle + R"(, "shortName": null}]})",
       "ok~ \"shortName\":null"},
      {"null crew", garage, R"({"vehicles": [)" + minimal_vehicle + R"(, "crew": null}]})",
       "invalid type: null"},
      {"vehicle array too short", garage, R"({"vehicles": [[0, 1, "k", "n"]]})",
       "struct Vehicle with 17 elements"},
      {"tallies in key order, later key wins", garage,
       R"({"by_level": {"8": 1, "10": 2, "1": 3, "8": 4}, "mastery_counts": {"4": 2}})",
       R"(ok {"dbid":0,"has_played":false,"count":0,"slots":0,"by_nation":{},"by_class":{},)"
       R"("by_level":{"1":3,"10":2,"8":4},"mastery_counts":{"4":2},"vehicles":[]})"},
      {"negative tally", garage, R"({"by_class": {"SPG": -1}})", "expected u32"},
      {"count passes through", garage, R"({"count": 20, "vehicles": [)" + minimal_vehicle + "}]}",
       "ok~ {\"dbid\":0,\"has_played\":false,\"count\":20,"},
      {"garage answer as text", garage, R"("x")", "struct VehiclesResponse"},
  });
}

// The builders derive icon addresses from the names they are given, and each expectation below
// repeats one such rule. Comparing against `asset_base()` keeps the test independent of the host
// in front of the path.
TEST(RecordFamiliesTest, MockStatsBuildersUseTheAssetBase) {
  // The picture is named after the second argument, the record, and not after the block or the
  // displayed name.
  const Medal medal = mock_medal("achievements", "warrior", "Top Gun", "d", false, 3);
  EXPECT_EQ(medal.icon_url, asset_base() + "/achievement/warrior.png");
  EXPECT_TRUE(asset_base().ends_with("/launcher/assets"));

  // The vehicle picture joins nation and key with a dash, so "ussr" and "R90_IS_4M" give
  // ussr-R90_IS_4M.png. The class and nation pictures need just one of the arguments each, and the
  // short name repeats the name "IS-4".
  const Vehicle is4 =
      mock_vehicle(1, 23297, "R90_IS_4M", "IS-4", "ussr", "U.S.S.R.", 10, "heavyTank", false, 4);
  EXPECT_EQ(is4.icon_url, asset_base() + "/vehicle/ussr-R90_IS_4M.png");
  EXPECT_EQ(is4.mastery_icon_url, asset_base() + "/achievement/markOfMastery4.png");
  EXPECT_EQ(is4.class_icon_url, asset_base() + "/classes/heavyTank.png");
  EXPECT_EQ(is4.nation_icon_url, asset_base() + "/nations/ussr.png");
  EXPECT_EQ(is4.short_name, "IS-4");
  EXPECT_EQ(is4.crew, 4);
  EXPECT_FALSE(is4.locked);

  // The last argument is 0 here, where the IS-4 has 4. It leaves the mastery icon absent instead
  // of building an address that ends in 0.
  const Vehicle third = mock_vehicle(3, 1, "k", "n", "usa", "U.S.A.", 1, "SPG", true, 0);
  EXPECT_TRUE(third.locked);
  EXPECT_EQ(third.mastery_icon_url, std::nullopt);
}

// Covers reading and writing alone. A `total_size` that disagrees with the files is kept as
// received: 5 stays 5 beside one file of size 1, and 0 stays 0. Filling in the total is left to
// `resolve_manifest`, tested further down.
TEST(RecordFamiliesTest, Manifest) {
  const Reader manifest = reader<Manifest>();
  // A complete file entry; the rows that drop its `url` or shorten its array form fail, since a
  // file has no default for it.
  const std::string file = R"({"path": "a", "size": 1, "sha256": "ab", "url": "u"})";
  // An overlay needs just its `id`, while the manifest itself needs version, total size and files.
  // In array form the fourth element, the overlays, may be left out, and a fifth is reported as
  // trailing characters. Sizes are u64: 18446744073709551615 is read and written back digit for
  // digit, which a double could not do, and one more is refused instead of being rounded or
  // wrapped.
  run({
      {"no overlays", manifest, R"({"version": "1", "total_size": 0, "files": []})",
       R"(ok {"version":"1","total_size":0,"files":[],"overlays":[]})"},
      {"overlay with only an id", manifest,
       R"({"version": "1", "total_size": 0, "files": [], "overlays": [{"id": "x"}]})",
       R"(ok {"version":"1","total_size":0,"files":[],"overlays":[{"id":"x","group":null,)"
       R"("default":false,"name":"","total_size":0,"files":[]}]})"},
      {"null group", manifest,
       R"({"version": "1", "total_size": 0, "files": [], "overlays": [{"id": "x", "group": null}]})",
       "ok~ \"group\":null"},
      {"unknown member", manifest,
       R"({"published": "2026-01-01", "version": "1", "total_size": 5, "files": [)" + file + "]}",
       R"(ok {"version":"1","total_size":5,"files":[{"path":"a","size":1,"sha256":"ab",)"
       R"("url":"u"}],"overlays":[]})"},
      {"no total size", manifest, R"({"version": "1", "files": []})", "missing field `total_size`"},
      {"file without url", manifest,
       R"({"version": "1", "total_size": 0, "files": [{"path": "a", "size": 1, "sha256": "x"}]})",
       "missing field `url`"},
      {"overlay without id", manifest,
       R"({"version": "1", "total_size": 0, "files": [], "overlays": [{"name": "x"}]})",
       "missing field `id`"},
      {"largest size", manifest,
       R"({"version": "1", "total_size": 18446744073709551615, "files": []})",
       "ok~ {\"version\":\"1\",\"total_size\":18446744073709551615,"},
      {"size beyond u64", manifest,
       R"({"version": "1", "total_size": 18446744073709551616, "files": []})", "expected u64"},
      {"negative size", manifest,
       R"({"version": "1", "total_size": 0, "files": [{"path": "a", "size": -1, "sha256": "x",
           "url": "u"}]})",
       "expected u64"},
      {"fractional size", manifest, R"({"version": "1", "total_size": 1.5, "files": []})",
       "expected u64"},
      {"duplicate files", manifest,
       R"({"version": "1", "total_size": 0, "files": [], "files": []})", "duplicate field `files`"},
      {"array form", manifest, R"(["1", 0, [["a", 1, "ab", "u"]]])",
       R"(ok {"version":"1","total_size":0,"files":[{"path":"a","size":1,"sha256":"ab",)"
       R"("url":"u"}],"overlays":[]})"},
      {"manifest array too short", manifest, R"(["1"])", "struct Manifest with 4 elements"},
      {"file array too short", manifest, R"(["1", 0, [["a", 1, "ab"]]])",
       "struct ManifestFile with 4 elements"},
      {"overlay array too short", manifest, R"(["1", 0, [], [[]]])",
       "struct Overlay with 6 elements"},
      {"manifest array too long", manifest, R"(["1", 0, [], [], 5])", "trailing characters"},
      {"null", manifest, "null", "struct Manifest"},
      {"trailing text", manifest, R"({"version": "1", "total_size": 0, "files": []}])",
       "trailing characters"},
  });
}

TEST(RecordFamiliesTest, ManifestUrlsResolveUnderTheContentBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.pkg", "https://cdn.test/c/a/b.pkg"},
      {"/a", "https://cdn.test/c/a"},
      {"///a", "https://cdn.test/c/a"},
      {"", "https://cdn.test/c/"},
      {"http://x.test/a", "http://x.test/a"},
      {"https://x.test/a", "https://x.test/a"},
      {"HTTPS://x.test/a", "https://cdn.test/c/HTTPS://x.test/a"},
      {"http:/x", "https://cdn.test/c/http:/x"},
      {"http:", "https://cdn.test/c/http:"},
      {"file:///etc/passwd", "https://cdn.test/c/file:///etc/passwd"},
  };
  // `total_size` is not set here and has to be zero for the last check, because a total that is
  // already given would be kept.
  Manifest m;
  for (const auto& [url, expected] : cases) m.files.push_back({"p", 100, "", url});
  // The overlay file has its own size of 30, which makes it visible if overlays ever slip into the
  // sum.
  m.overlays.push_back(Overlay{"o", std::nullopt, false, "", 0, {{"q", 30, "", "/o/q"}}});
  // Rewrites the manifest in place and must keep the order of the files, since the loop below
  // pairs them with `cases` by index.
  resolve_manifest(m, "https://cdn.test/c");
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(m.files[i].url, cases[i].second);
  EXPECT_EQ(m.overlays[0].files[0].url, "https://cdn.test/c/o/q");
  // Ten files of 100 give 1000; counting the overlay as well would give 1030.
  EXPECT_EQ(m.total_size, 100 * cases.size());  // overlay files not counted
}

TEST(RecordFamiliesTest, ManifestTotalIsFilledOnlyWhenZeroAndNeverWraps) {
  // The two files add up to 150, yet the 7 from the manifest is kept: a total other than zero
  // counts as given.
  Manifest given{"1", 7, {{"a", 100, "", "u"}, {"b", 50, "", "u"}}, {}};
  resolve_manifest(given, "https://c");
  EXPECT_EQ(given.total_size, 7u);

  // The largest u64, which is also the value at which the sum is expected to stop.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The first two sizes, kMax - 1 and 5, already exceed the range, so the sum is held at kMax. The
  // third file checks that one more addition leaves it there; a limit applied to a single step and
  // then forgotten would fail.
  Manifest hostile{"1", 0, {{"a", kMax - 1, "", "u"}, {"b", 5, "", "u"}, {"c", 1, "", "u"}}, {}};
  resolve_manifest(hostile, "https://c");
  EXPECT_EQ(hostile.total_size, kMax);  // a wrapped sum would have said 3
}

}  // namespace
}  // namespace krvn::api
