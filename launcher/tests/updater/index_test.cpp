/*
 * Pins down the updater's record of installed files: its JSON text, its life on disk and the test
 * that decides whether a listed file matches it. Text goes through parse_index and
 * serialize_index, which are checked against each other by writing an index and reading it back.
 * save_index and load_index then do the same against installed.json in a temporary home, including
 * the state an interrupted save leaves behind. Reading never fails for the caller of load_index:
 * what can't be used becomes an empty index, whereas parse_index reports the refusal.
 */
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/record.hpp"
#include "logging/log_capture.hpp"
#include "testing/temp_home.hpp"
#include "updater/index.hpp"

namespace krvn::updater {
namespace {

// One input for parse_index. `valid` says only whether an index comes back, so an accepted row
// proves nothing about the values read from it.
struct ParseCase {
  const char* name;
  const char* text;
  bool valid;
};

TEST(IndexReader, AcceptsWhatTheFormatAllowsAndRefusesTheRest) {
  // No top-level member is required, so `{}` passes, but a file entry needs both size and sha256.
  // The oversized size is 2^64, one more than an unsigned 64-bit integer holds.
  const ParseCase cases[] = {
      {"empty object", "{}", true},
      {"null version", R"({"version":null})", true},
      {"trailing white space", "{\"files\":{}}\n \t\r\n", true},
      {"unknown members", R"({"x":[1,{"y":2}],"files":{"a":{"size":1,"sha256":"f","z":0}}})", true},
      {"members in any order", R"({"files":{},"overlays":[],"version":"1"})", true},
      {"duplicate index member", R"({"version":"1","version":"2"})", false},
      {"duplicate file member", R"({"files":{"a":{"size":1,"size":2,"sha256":"f"}}})", false},
      {"missing sha256", R"({"files":{"a":{"size":1}}})", false},
      {"missing size", R"({"files":{"a":{"sha256":"f"}}})", false},
      {"negative size", R"({"files":{"a":{"size":-1,"sha256":"f"}}})", false},
      {"fractional size", R"({"files":{"a":{"size":1.5,"sha256":"f"}}})", false},
      {"size beyond 64 bits", R"({"files":{"a":{"size":18446744073709551616,"sha256":"f"}}})",
       false},
      {"numeric version", R"({"version":1})", false},
      {"overlay not a string", R"({"overlays":["a",1]})", false},
      {"files an array", R"({"files":[]})", false},
      {"trailing garbage", R"({"files":{}} x)", false},
      {"two documents", "{}{}", false},
      {"invalid UTF-8", "{\"version\":\"\xff\"}", false},
      {"not an object", "[]", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_index(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(IndexReader, LaterDuplicatePathWins) {
  // A repeated path is accepted, unlike a repeated member such as version or size. The second "a"
  // replaces the first as a whole, giving size 3 with "new", and two paths remain.
  auto index = parse_index(
      R"({"files":{"a":{"size":1,"sha256":"old"},"b":{"size":2,"sha256":"x"},"a":{"size":3,"sha256":"new"}}})");
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(index->files.at("a"), (LocalFile{3, "new"}));
  EXPECT_EQ(index->files.size(), 2u);
}

TEST(IndexWriter, WritesTheExactPrettyForm) {
  LocalIndex index;
  // An empty index still writes version, overlays and files; target_overlays appears only in the
  // fuller index below.
  EXPECT_EQ(*serialize_index(index),
            "{\n  \"version\": null,\n  \"overlays\": [],\n  \"files\": {}\n}");
  index.version = "0.9.22";
  index.overlays = {"lang.ru", "dxvk"};
  index.target_overlays = {"lang.en"};
  index.files["res/b.pkg"] = {5, "AB"};
  index.files["a.exe"] = {0, "cd"};
  // Files come out sorted by path, so a.exe precedes res/b.pkg although it was added later.
  // Overlays keep their given order, and digests keep their letter case.
  EXPECT_EQ(*serialize_index(index), R"({
  "version": "0.9.22",
  "overlays": [
    "lang.ru",
    "dxvk"
  ],
  "target_overlays": [
    "lang.en"
  ],
  "files": {
    "a.exe": {
      "size": 0,
      "sha256": "cd"
    },
    "res/b.pkg": {
      "size": 5,
      "sha256": "AB"
    }
  }
})");
  // What is written reads back as the same index.
  EXPECT_EQ(*parse_index(*serialize_index(index)), index);
}

// Paths and digests are quoted as the JSON library writes strings, and read back the same;
// invalid UTF-8 is refused, not written.
TEST(IndexWriter, QuotesEveryStringAsJsonDoes) {
  // The explicit length 8 keeps the text after the embedded NUL, which a plain literal would cut
  // to "nul".
  const std::string texts[] = {
      "plain/path.pkg", "quote\"d", "back\\slash", "tab\tnew\nline\rcr\bbs\fff",
      std::string("nul\0byte", 8), "\x01\x1f\x7f", "файл/ünï.pkg", "emoji \xf0\x9f\x98\x80", "a/b\\c/",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    LocalIndex index;
    index.version = text;
    index.overlays = {text};
    index.files[text] = {1, text};
    auto written = serialize_index(index);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    const std::string quoted = common::Json(text).dump();
    // The text around each search ties the hit to one place: the same string is also an overlay at
    // the same indent, but only the file key is followed by a colon and brace.
    EXPECT_NE(written->find("\"version\": " + quoted + ",\n"), std::string::npos) << *written;
    EXPECT_NE(written->find("\n    " + quoted + ": {"), std::string::npos) << *written;
    EXPECT_NE(written->find("\"sha256\": " + quoted + "\n"), std::string::npos) << *written;
    EXPECT_EQ(*parse_index(*written), index);
  }
  LocalIndex broken;
  // The byte 0xFF can't occur in UTF-8, and here it sits in a map key rather than a value.
  broken.files["bad\xff"] = {1, "aa"};
  EXPECT_FALSE(serialize_index(broken).has_value());
}

TEST(IndexFile, SaveCreatesTheFolderAndReplacesTheOldFile) {
  testing::TempHome home;
  // Neither folder exists yet, so the first save has to create both levels.
  const auto dir = home.path() / "deep" / "client";
  LocalIndex index;
  index.version = "1";
  ASSERT_TRUE(save_index(index, dir).has_value());
  EXPECT_EQ(load_index(dir), index);
  index.files["a"] = {1, "f"};
  ASSERT_TRUE(save_index(index, dir).has_value());
  EXPECT_EQ(load_index(dir), index);
  EXPECT_FALSE(std::filesystem::exists(dir / "installed.json.tmp"));
}

TEST(IndexFile, MissingCorruptAndLeftoverTemporary) {
  testing::TempHome home;
  const auto dir = home.path() / "client";
  std::filesystem::create_directories(dir);
  // Capturing starts before the first load, because the event count at the end covers every load
  // in this test.
  logging::CaptureForTest capture;
  EXPECT_EQ(load_index(dir), LocalIndex{});
  EXPECT_TRUE(capture.events().empty());

  // A save cut after its flush, before its rename: the temporary is what was saved.
  ASSERT_TRUE(common::atomic_write(dir / "installed.json.tmp", R"({"version":"7"})").has_value());
  EXPECT_EQ(load_index(dir).version, std::optional<std::string>("7"));
  // A torn temporary is not used.
  ASSERT_TRUE(common::atomic_write(dir / "installed.json.tmp", R"({"version":"7)").has_value());
  EXPECT_EQ(load_index(dir), LocalIndex{});

  // This is well-formed JSON whose entry lacks sha256, so a record that breaks the format counts
  // as corrupted too. The torn temporary is still beside it and doesn't rescue the load.
  ASSERT_TRUE(common::atomic_write(dir / "installed.json", R"({"files":{"a":{"size":1}}})").has_value());
  EXPECT_EQ(load_index(dir), LocalIndex{});
  const auto events = capture.events();
  // Exactly one event also shows that the missing index and both temporaries were handled without
  // a warning.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_TRUE(events[0].message.starts_with((dir / "installed.json").string() + " is corrupted ("))
      << events[0].message;
  EXPECT_TRUE(events[0].message.ends_with("); starting from empty index")) << events[0].message;
}

TEST(IndexMatch, SizeDigestCaseAndPathCase) {
  // Each refused call differs from the accepted one in a single field. Letter case is ignored in
  // the digest but counts in the path, and "abcde", a mere prefix of the recorded digest, is no
  // match.
  std::map<std::string, LocalFile> files{{"Res/a", {10, "ABCDEF"}}};
  EXPECT_TRUE(index_matches(files, {"Res/a", 10, "abcdef", ""}));
  EXPECT_FALSE(index_matches(files, {"Res/a", 11, "abcdef", ""}));
  EXPECT_FALSE(index_matches(files, {"res/a", 10, "abcdef", ""}));
  EXPECT_FALSE(index_matches(files, {"Res/a", 10, "abcde", ""}));
}

}  // namespace
}  // namespace krvn::updater
