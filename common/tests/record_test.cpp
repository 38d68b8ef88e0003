/*
 * Exercises reading JSON into C++ structs and writing them back, driven by a table of member
 * descriptors for each struct. Two sample structs get their tables from Record specialisations,
 * which reading and writing find through the struct's type. Tests on text go through parse, and a
 * helper folds its value or error into one string that the case tables can compare. Later tests
 * start from an already parsed JSON value or cover writing, and a round trip joins both
 * directions.
 */
#include "common/record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace krvn::common {
namespace {

// Nested inside Player to show that records can contain records. The defaulted comparison lets
// tests check a whole value at once.
struct Clan {
  std::string abbrev;
  std::string name;
  bool operator==(const Clan&) const = default;
};

// Has a member for each way a field can be declared below: required, optional, null taken as the
// default, nested record, custom reader and skipped on writing.
struct Player {
  std::string id;
  std::string nick;
  std::optional<std::string> note;
  // This initialiser and the next differ on purpose from defaults(), which gives 7 and true. A
  // read that bypassed defaults() would therefore show up as 0 or false.
  std::uint32_t level = 0;
  bool online = false;
  std::optional<Clan> clan;
  std::string rank;
  Json extra;
  bool operator==(const Player&) const = default;
};

// Counts calls of Record<Player>::defaults(). Any parse of a Player may raise it, so a test has to
// set it to 0 just before the parse it measures.
int g_player_defaults_calls = 0;

// A rank is a title, a position number or an object holding the title.
std::expected<std::string, std::string> read_rank(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The number 12 becomes "#12". Negative and fractional numbers do not match here and fall
  // through to the error.
  if (value.is_number_unsigned()) return "#" + std::to_string(value.get<std::uint64_t>());
  // The key must be known to exist before it is indexed, because operator[] on a const JSON object
  // does not insert a missing key.
  if (value.is_object() && value.contains("title") && value["title"].is_string()) {
    return value["title"].get<std::string>();
  }
  // This text reaches the caller of parse unchanged, with no field name or position added.
  return std::unexpected("rank must be a title or a position");
}

}  // namespace

// A specialisation has to be declared in a namespace enclosing the primary template, so the
// unnamed namespace is closed first. It must also come before the first parse that uses the type.
template <>
struct Record<Clan> {
  static constexpr std::string_view name = "Clan";
  // The order here is also the order of the array form: ["C"] fills abbrev and leaves name empty.
  static constexpr auto fields =
      std::make_tuple(required("abbrev", &Clan::abbrev), field("name", &Clan::name));
};

template <>
struct Record<Player> {
  static constexpr std::string_view name = "Player";
  // The order fixes both the positions in the array form and the order of written members, so
  // moving an entry changes the format. The two required entries come first, which lets ["a","b"]
  // stand for a whole Player. A null level falls back to its default through kNullDefault, while a
  // null online, which lacks that flag, is an error.
  static constexpr auto fields = std::make_tuple(
      required("id", &Player::id), required("nick", &Player::nick), field("note", &Player::note),
      field("level", &Player::level, kNullDefault), field("online", &Player::online),
      field("clan", &Player::clan), custom("rank", &Player::rank, &read_rank),
      field("extra", &Player::extra, kSkipWrite));
  // Supplies the starting value that members found in the input then overwrite. An absent level
  // thus ends as 7, not 0.
  static Player defaults() {
    ++g_player_defaults_calls;
    Player p;
    p.level = 7;
    p.online = true;
    return p;
  }
};

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// "ok " and the value written back as JSON, or the error text.
template <class T>
std::string outcome(std::string_view text) {
  // The type is given explicitly by the caller, since nothing in the arguments reveals it. The "ok
  // " prefix keeps a successfully read string from being mistaken for an error text.
  auto value = parse<T>(text);
  return value ? "ok " + to_json(*value).dump() : value.error();
}

// Serves tables in which all rows read the same type, so the loop can do the parsing. Tables that
// mix types hold Outcome pairs, whose results are computed while the table is built.
struct Case {
  std::string text;
  std::string expected;
};

// The expected text, then what the reader gave.
using Outcome = std::pair<std::string, std::string>;

// Left without its closing brace so that player() can append members. With the brace it is 21
// bytes long, which the column numbers in the tests rely on.
constexpr std::string_view kMinimal = R"({"id":"a","nick":"b")";

// The comma is left out for empty members, since it would otherwise make a trailing comma. The
// members are pasted in as raw text, so a test can repeat a key or break the syntax.
std::string player(std::string_view members) {
  return std::string(kMinimal) + (members.empty() ? "" : ",") + std::string(members) + "}";
}

// Members arrive in a different order from the declaration. "Id" differs from "id" in case and
// counts as unknown, and the unknown "zz" may even appear twice, because the duplicate check
// covers declared fields.
TEST(RecordRead, ObjectMembersByExactName) {
  auto p = parse<Player>(R"({"rank":"gold","clan":{"abbrev":"KV","name":"Korvane","x":1},
      "Id":"ignored","online":false,"note":"hi","level":3,"nick":"n\u00e9","id":"7",
      "extra":{"k":[1,2]},"zz":{"deep":[1,{"x":null}]},"zz":"again"})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->id, "7");
  EXPECT_EQ(p->nick, "n\xC3\xA9");
  EXPECT_EQ(p->note, "hi");
  EXPECT_EQ(p->level, 3u);
  EXPECT_FALSE(p->online);
  EXPECT_EQ(p->clan, (Clan{"KV", "Korvane"}));
  EXPECT_EQ(p->rank, "gold");
  EXPECT_EQ(p->extra, Json::parse(R"({"k":[1,2]})"));
}

TEST(RecordRead, AbsentAndNullMembersKeepDefaults) {
  // The second text has no null for online, because that field refuses null.
  for (const auto& text : {player(""), player(R"("note":null,"level":null,"clan":null)")}) {
    auto p = parse<Player>(text);
    ASSERT_TRUE(p) << text << ": " << p.error();
    EXPECT_EQ(p->note, std::nullopt);
    EXPECT_EQ(p->level, 7u);
    EXPECT_TRUE(p->online);
    EXPECT_EQ(p->clan, std::nullopt);
  }
}

TEST(RecordRead, DefaultsAreMadeOncePerRecordRead) {
  // The array text is wrapped in std::string because a braced list in a range-based for needs one
  // element type.
  for (const auto& text :
       {player(""), player(R"("level":1,"online":true,"note":"x")"), std::string(R"(["a","b"])")}) {
    g_player_defaults_calls = 0;
    // One call is expected whether the defaulted members are absent, present or given by position.
    ASSERT_TRUE(parse<Player>(text)) << text;
    EXPECT_EQ(g_player_defaults_calls, 1) << text;
  }
  g_player_defaults_calls = 0;
  // A value of the wrong type is refused before any defaults are made, hence the count of 0.
  EXPECT_FALSE(parse<Player>("null"));
  EXPECT_EQ(g_player_defaults_calls, 0);
}

TEST(RecordRead, CustomReaderGetsTheWholeValue) {
  // The reader receives a finished JSON value, so a repeated "title" inside it keeps the last one
  // instead of being a duplicate error. Null is passed on as well, and it is the reader that
  // refuses it.
  const Case cases[] = {
      {player(R"("rank":12)"), "#12"},
      {player(R"("rank":{"title":"first","title":"last"})"), "last"},
      {player(R"("rank":[])"), "rank must be a title or a position"},
      {player(R"("rank":null)"), "rank must be a title or a position"},
  };
  for (const auto& c : cases) {
    auto p = parse<Player>(c.text);
    EXPECT_EQ(p ? p->rank : p.error(), c.expected) << c.text;
  }
}

TEST(RecordRead, MemberErrors) {
  // "invalid type" means the wrong kind of value, as with 12.0 for an integer even though it is
  // whole. "invalid value" means an integer outside the range: 4294967296 is one more than a u32
  // holds. A null level counts as seen, so a second level is a duplicate although the first only
  // chose the default.
  const Case cases[] = {
      {R"({"id":"a"})", "missing field `nick`"},
      {R"({"nick":"b"})", "missing field `id`"},
      {R"({"Id":"a","nick":"b"})", "missing field `id`"},
      {player(R"("id":"c")"), "duplicate field `id`"},
      {player(R"("level":null,"level":3)"), "duplicate field `level`"},
      {player(R"("id":)"), "duplicate field `id`"},  // refused before the value is read
      {R"({"id":null,"nick":"b"})", "invalid type: null, expected a string"},
      {R"({"id":true,"nick":"b"})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":5,"nick":"b"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":{},"nick":"b"})", "invalid type: map, expected a string"},
      {player(R"("online":null)"), "invalid type: null, expected a boolean"},
      {player(R"("note":[])"), "invalid type: sequence, expected a string"},
      {player(R"("level":12.0)"), "invalid type: floating point `12.0`, expected u32"},
      {player(R"("level":-1)"), "invalid value: integer `-1`, expected u32"},
      {player(R"("level":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {player(R"("level":"4")"), "invalid type: string \"4\", expected u32"},
      {player(R"("clan":{"name":"x"})"), "missing field `abbrev`"},
      {player(R"("clan":"x")"), "invalid type: string \"x\", expected struct Clan"},
      {player(R"("clan":[])"), "invalid length 0, expected struct Clan with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Player>(c.text), c.expected) << c.text;
}

TEST(RecordRead, UnknownMembersMustBeWellFormed) {
  // Skipping an unknown member still parses its value in full, so broken syntax or invalid UTF-8
  // there fails the whole read.
  const Case cases[] = {
      {player(R"("zz":[1 2])"), "expected `,` or `]`"},
      {player(R"("zz":{"a" 1})"), "expected `:`"},
      {player(R"("zz":[1,])"), "trailing comma"},
      {player(R"("zz":tru)"), "expected ident"},
      {player("\"zz\":\"\xFF\""), "invalid unicode code point"},
      {player(R"("zz":01)"), "invalid number"},
  };
  for (const auto& c : cases) {
    // These are syntax errors and carry a position. The column is left open, while the line is 1
    // because no text contains a newline.
    EXPECT_THAT(outcome<Player>(c.text), StartsWith(c.expected + " at line 1 column ")) << c.text;
  }
}

TEST(RecordRead, ArrayForm) {
  // Positions left out at the end take their defaults, and an absent rank does not reach the
  // reader, which would refuse a null. In the second row extra is read but missing from the
  // output, as it is skipped on writing. Once all 8 elements are read, anything but the closing
  // bracket is an error: in the row with "surplus", column 36 is that string's opening quote.
  const Case cases[] = {
      {R"(["a","b"])",
       R"(ok {"id":"a","nick":"b","note":null,"level":7,"online":true,"clan":null,"rank":""})"},
      {R"(["a","b",null,null,false,["C"],3,{"k":1}])",
       R"(ok {"id":"a","nick":"b","note":null,"level":7,"online":false,)"
       R"("clan":{"abbrev":"C","name":""},"rank":"#3"})"},
      {R"(["a"])", "invalid length 1, expected struct Player with 8 elements"},
      {"[]", "invalid length 0, expected struct Player with 8 elements"},
      {R"(["a","b",null,1,true,null,"r",null,"surplus"])",
       "trailing characters at line 1 column 36"},
      {R"(["a","b",null,1,true,null,"r",null,])", "trailing comma at line 1 column 36"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
      {R"(["a",1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Player>(c.text), c.expected) << c.text;
}

TEST(RecordRead, TopLevel) {
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Player"},
      {"5", "invalid type: integer `5`, expected struct Player"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct Player"},
      {"\"x\"", "invalid type: string \"x\", expected struct Player"},
      {"false", "invalid type: boolean `false`, expected struct Player"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {player("") + " x", "trailing characters at line 1 column 23"},
      {player("") + "\n{}", "trailing characters at line 2 column 1"},
      {player("") + " \t\r\n", "ok"},
      {"{\"id\":\"a\",", "EOF while parsing a value at line 1 column 10"},
      {"{\"id\":\"a\"", "EOF while parsing an object at line 1 column 9"},
      {"{\"id\" \"a\"}", "expected `:` at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"id\":\"a\",}", "trailing comma at line 1 column 11"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto p = parse<Player>(c.text);
    EXPECT_EQ(p ? "ok" : p.error(), c.expected) << c.text;
  }
}

TEST(RecordRead, NumbersAndWidths) {
  // An integer too large for 64 bits is read as floating point, so 18446744073709551616 is a type
  // error for u64. By contrast 9223372036854775808 still fits an unsigned 64-bit integer and is a
  // value error for i64. "-0" also becomes floating point, which keeps its sign. For doubles,
  // 1e-400 underflows to 0.0 but 1e400 is refused.
  const Outcome cases[] = {
      {"ok 255", outcome<std::uint8_t>("255")},
      {"invalid value: integer `256`, expected u8", outcome<std::uint8_t>("256")},
      {"invalid value: integer `-1`, expected u8", outcome<std::uint8_t>("-1")},
      {"invalid type: floating point `12.0`, expected u8", outcome<std::uint8_t>("12.0")},
      {"invalid type: floating point `100.0`, expected u8", outcome<std::uint8_t>("1e2")},
      {"invalid type: floating point `-0.0`, expected u8", outcome<std::uint8_t>("-0")},
      {"invalid type: string \"4\", expected u8", outcome<std::uint8_t>("\"4\"")},
      {"invalid type: sequence, expected u8", outcome<std::uint8_t>("[4]")},
      {"invalid value: integer `65536`, expected u16", outcome<std::uint16_t>("65536")},
      {"ok 18446744073709551615", outcome<std::uint64_t>("18446744073709551615")},
      {"invalid type: floating point `18446744073709552000.0`, expected u64",
       outcome<std::uint64_t>("18446744073709551616")},
      {"ok -128", outcome<std::int8_t>("-128")},
      {"invalid value: integer `-129`, expected i8", outcome<std::int8_t>("-129")},
      {"invalid value: integer `128`, expected i8", outcome<std::int8_t>("128")},
      {"invalid value: integer `40000`, expected i16", outcome<std::int16_t>("40000")},
      {"ok -2147483648", outcome<std::int32_t>("-2147483648")},
      {"ok -9223372036854775808", outcome<std::int64_t>("-9223372036854775808")},
      {"invalid value: integer `9223372036854775808`, expected i64",
       outcome<std::int64_t>("9223372036854775808")},
      {"invalid type: floating point `-9223372036854776000.0`, expected i64",
       outcome<std::int64_t>("-9223372036854775809")},
      {"ok 3.0", outcome<double>("3")},
      {"ok -3.0", outcome<double>("-3")},
      {"ok 1.5e+300", outcome<double>("15e299")},
      {"ok 0.0", outcome<double>("1e-400")},
      {"number out of range at line 1 column 1", outcome<double>("1e400")},
      {"invalid type: floating point `0.000123`, expected u32", outcome<std::uint32_t>("1.23E-4")},
      {"invalid type: boolean `true`, expected f64", outcome<double>("true")},
      {"invalid number at line 1 column 1", outcome<double>("-")},
      {"invalid number at line 1 column 2", outcome<double>("1.")},
      {"invalid number at line 1 column 3", outcome<double>("1e+")},
  };
  for (const auto& [expected, actual] : cases) EXPECT_EQ(actual, expected);
}

TEST(RecordRead, ContainersAndAnyValue) {
  using Map = std::map<std::string, std::uint8_t>;
  // Repeated keys in plain maps and JSON values keep the last value, unlike declared record
  // fields. Map and Json write their keys sorted, so "a" moves before "b", while OrderedJson
  // leaves "b" first.
  const Outcome cases[] = {
      {"ok null", outcome<std::optional<std::uint8_t>>("null")},
      {"invalid value: integer `300`, expected u8", outcome<std::optional<std::uint8_t>>("300")},
      {"invalid type: null, expected a boolean", outcome<bool>("null")},
      {"ok [1,2]", outcome<std::vector<std::uint8_t>>("[1, 2]")},
      {"invalid type: map, expected a sequence", outcome<std::vector<std::uint8_t>>("{}")},
      {"invalid type: string \"x\", expected u8", outcome<std::vector<std::uint8_t>>("[1,\"x\"]")},
      {"ok {\"a\":2,\"b\":1}", outcome<Map>(R"({"b":1,"a":1,"a":2})")},
      {"invalid type: sequence, expected a map", outcome<Map>("[]")},
      {"ok {\"b\":[1.5,null],\"a\":2}", outcome<OrderedJson>(R"({"b":[1.5,null],"a":1,"a":2})")},
      {"ok {\"a\":{},\"b\":-1}", outcome<Json>(R"({"b":-1,"a":{}})")},
  };
  for (const auto& [expected, actual] : cases) EXPECT_EQ(actual, expected);
}

TEST(RecordRead, Strings) {
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t\u00e9")", "ok \"a\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\""},
      {R"("\ud83d\ude00")", "ok \"\xF0\x9F\x98\x80\""},
      {"\"\xD0\xBF\xE2\x82\xAC\xF0\x9F\x98\x80\"", "ok \"\xD0\xBF\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xE2\x82\"", "invalid unicode code point at line 1 column 4"},  // cut short
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<std::string>(c.text), c.expected) << c.text;
  // The found value is shown escaped.
  EXPECT_EQ(outcome<bool>(R"("q\"\\\n\u0001\u0000é")"),
            "invalid type: string \"q\\\"\\\\\\n\\u{1}\\0\xC3\xA9\", expected a boolean");
}

TEST(RecordRead, NestingIsLimited) {
  // A depth of 2 gives [[]].
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // These two checks pin the exact limit: kMaxDepth - 1 nested arrays pass and one more fails.
  EXPECT_TRUE(parse<Json>(nested(detail::Parser::kMaxDepth - 1)));
  EXPECT_THAT(outcome<Json>(nested(detail::Parser::kMaxDepth)),
              StartsWith("recursion limit exceeded"));
  // The limit must also hold for values that are skipped, handed to a custom reader or read as
  // vector elements. Otherwise 100000 levels of recursion could exhaust the stack.
  EXPECT_THAT(outcome<Player>(player("\"zz\":" + nested(100000))),
              StartsWith("recursion limit exceeded"));
  EXPECT_THAT(outcome<Player>(player("\"rank\":" + nested(100000))),
              StartsWith("recursion limit exceeded"));
  // The brackets are never closed, yet the error is the depth, because the limit is hit long
  // before the end of the text.
  EXPECT_THAT(outcome<std::vector<Json>>(std::string(100000, '[')),
              StartsWith("recursion limit exceeded"));
}

TEST(RecordRead, LocatedErrorsNameTheirPlace) {
  // parse gives the same error without a place. Column 10 is the closing brace, where the missing
  // field becomes certain.
  EXPECT_EQ(parse_located<Player>(R"({"id":"a"})").error(),
            "missing field `nick` at line 1 column 10");
  EXPECT_EQ(parse_located<Player>("[\n\"a\"]").error(),
            "invalid length 1, expected struct Player with 8 elements at line 2 column 4");
  // A syntax error already names its place, and it is not added a second time.
  EXPECT_EQ(parse_located<Player>("").error(), "EOF while parsing a value at line 1 column 0");
}

TEST(RecordFromJson, SameRulesAsText) {
  Json value = Json::parse(player(R"("level":12.5)"));
  EXPECT_EQ(from_json<Player>(value).error(), "invalid type: floating point `12.5`, expected u32");
  value["level"] = 12;
  // Assigning to the JSON value bypasses the text parser, which would refuse this byte. from_json
  // replaces it with U+FFFD instead of failing.
  value["nick"] = "bad \xFF";
  auto p = from_json<Player>(value);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->nick, "bad \xEF\xBF\xBD");
  EXPECT_EQ(from_json<Player>(Json()).error(), "invalid type: null, expected struct Player");
}

TEST(RecordWrite, DeclaredOrderNullForNoneAndNoSkippedFields) {
  // Built directly, so the member initialisers apply and not defaults(). That is why online is
  // written as false below.
  Player p;
  p.id = "1";
  p.nick = "n";
  p.level = 3;
  p.clan = Clan{"KV", "Korvane"};
  p.rank = "gold";
  p.extra = {{"secret", 1}};
  EXPECT_EQ(to_json(p).dump(), R"({"id":"1","nick":"n","note":null,"level":3,"online":false,)"
                               R"("clan":{"abbrev":"KV","name":"Korvane"},"rank":"gold"})");
}

TEST(RecordWrite, InvalidUtf8IsReplacedSoDumpCannotThrow) {
  Player p;
  // 0xFF can never occur in UTF-8 and 0xC3 lacks its second byte, so two replacement characters
  // are expected. The encoded surrogate in note gives three, one for each byte.
  p.nick = "a\xFF\xC3";
  p.note = "\xED\xA0\x80";
  std::string dumped;
  // By default dump() throws on a string that is not valid UTF-8, so the replacement has to happen
  // in to_json.
  ASSERT_NO_THROW(dumped = to_json(p).dump());
  EXPECT_THAT(dumped, HasSubstr("\"nick\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\""));
  EXPECT_THAT(dumped, HasSubstr("\"note\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""));
}

TEST(RecordWrite, RoundTrip) {
  // extra must stay null here: it is not written, so any other value would be lost and the
  // comparison would fail.
  Player p;
  p.id = "id \"quoted\"";
  p.nick = "\xF0\x9F\x98\x80 tab\t";
  // An empty note has to come back as an empty string, distinct from the null that stands for no
  // note.
  p.note = "";
  p.level = 4294967295u;
  // Differs from the true in defaults(), so this passes only if the written false is really read
  // back.
  p.online = false;
  p.clan = Clan{"C", ""};
  p.rank = "r";
  auto back = parse<Player>(to_json(p).dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace krvn::common
