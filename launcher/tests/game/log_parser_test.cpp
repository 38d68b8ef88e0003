/*
 * Checks how raw log text becomes sessions with grouped errors, from splitting lines up to reading
 * the file. Most tests build a small log with start() and error lines, parse it and look at
 * positions, titles, locations and counts. Errors of the same kind share one entry with a count,
 * so the number of entries and total_errors differ as soon as something repeats. The last tests
 * cover text that is not plain ASCII and the limit on how much of a file is read.
 */
#include "game/log_parser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_home.hpp"

namespace krvn::game {
namespace {

// Makes one complete start line, so it counts as exactly one line in the expected positions. The
// build read from it is the part between the name and "starting on".
std::string start(const char* when = "03/15/24 12:34:56") {
  return std::string("BigWorld  0.9.7 #123  starting on ") + when + "\n";
}

TEST(LogLines, SplitRules) {
  struct Case {
    std::string text;
    // The views point into text, so the case must outlive the result. All carriage returns before
    // a line feed are dropped, and a final line feed opens no extra empty line.
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\r\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_log_lines(c.text), c.lines) << c.text;
}

TEST(LogParser, LinesThatAreNotErrorLines) {
  // The level must stand at the very start in capitals, followed by a colon and a space; each near
  // miss here lacks one of these or is another level.
  for (std::string text : {"", "hello\nworld\n", "ERROR:x\n", "error: x\n", "ERROR x\n",
                           "WARNING: something\n"}) {
    EXPECT_TRUE(parse_game_log(text).empty()) << text;
  }
  EXPECT_EQ(strip_error_level("CRITICAL: boom"), "boom");
  EXPECT_FALSE(strip_error_level(" ERROR: boom"));
}

TEST(LogParser, SessionsKeysAndSeparator) {
  const std::string text = "ERROR: before\n" + start("01/01/24 00:00:00") + "x\n/--- sep\n" +
                           start("02/01/24 00:00:00") + start("03/01/24 00:00:00") + "tail\n";
  auto sessions = parse_game_log(text);
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_FALSE(sessions[0].started_raw);  // kept only because it holds an error
  EXPECT_EQ(sessions[0].total_errors, 1u);
  EXPECT_EQ(sessions[1].started_raw, "01/01/24 00:00:00");
  EXPECT_EQ(sessions[1].build, "0.9.7 #123");
  EXPECT_EQ(sessions[1].start_line, 1u);
  EXPECT_EQ(sessions[1].end_line, 3u);  // the separator opens the next session
  EXPECT_EQ(sessions[2].start_line, 3u);
  EXPECT_EQ(sessions[2].end_line, 5u);
  EXPECT_EQ(sessions[3].start_line, 5u);  // two start lines in a row
  EXPECT_EQ(sessions[3].end_line, 7u);
}

TEST(LogParser, PrefixedTracebackIsOneBlock) {
  const std::string text = start() +
                           "ERROR: Traceback (most recent call last):\n"
                           "ERROR:   File \"scripts/a.py\", line 10, in outer\n"
                           "ERROR:     call()\n"
                           "ERROR:   File \"scripts/b.py\", line 20, in inner\n"
                           "ERROR: KeyError: 42\n"
                           "ERROR: next block\n";
  auto sessions = parse_game_log(text);
  ASSERT_EQ(sessions.size(), 1u);
  const auto& errors = sessions[0].errors;
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].title, "KeyError: 42");
  // The last frame before the exception gives the location, since that is where the error was
  // raised; the outer frame in a.py is passed over.
  EXPECT_EQ(errors[0].location, "scripts/b.py:20 inner");
  // Unlike the session bounds, first_line counts from 1: the start line is 1 and the traceback
  // begins on 2.
  EXPECT_EQ(errors[0].first_line, 2u);
  EXPECT_EQ(errors[0].text.find("Traceback"), 0u);
  EXPECT_EQ(errors[1].title, "next block");
  EXPECT_EQ(errors[1].first_line, 7u);
}

TEST(LogParser, ExceptionBlockStopsAtBlankOrLevelLine) {
  // The block takes in "mod_inside" as part of its text, so that is not listed as a mod. The
  // warning ends the block, after which "mod_real" counts, once, with its trailing spaces ignored.
  const std::string text = start() +
                           "ERROR: [EXCEPTION] (scripts/c.py, 77): bad\n"
                           "some detail\n"
                           "mod_inside: installed\n"
                           "WARNING: not mine\n"
                           "mod_real: installed  \n"
                           "mod_real: installed\n";
  auto sessions = parse_game_log(text);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].errors.size(), 1u);
  const auto& entry = sessions[0].errors[0];
  EXPECT_EQ(entry.text,
            "[EXCEPTION] (scripts/c.py, 77): bad\nsome detail\nmod_inside: installed");
  EXPECT_EQ(entry.location, "scripts/c.py:77");
  EXPECT_EQ(sessions[0].mods, std::vector<std::string>{"mod_real"});
}

TEST(LogParser, CutTracebackTakesItsFirstLineAsTitle) {
  // The traceback ends before any exception line, so there is no better title than its first line.
  auto sessions = parse_game_log(start() + "ERROR: Traceback (x):\nERROR:   File \"a\", line 1\n");
  ASSERT_EQ(sessions.at(0).errors.size(), 1u);
  EXPECT_EQ(sessions[0].errors[0].title, "Traceback (x):");
}

TEST(LogParser, KindsFollowNormalisedTitleAndFrames) {
  const std::string frame1 = "ERROR:   File \"a.py\", line 5, in f\n";
  const std::string frame2 = "ERROR:   File \"a.py\", line 6, in f\n";
  auto tb = [](const std::string& frame, const std::string& last) {
    return "ERROR: Traceback (most recent call last):\n" + frame + "ERROR: " + last + "\n";
  };
  const std::string text = start() + tb(frame1, "Error at 0x1F id 12") +
                           tb(frame1, "Error at 0xDEAD id 7") + tb(frame2, "Error at 0x1F id 12");
  auto sessions = parse_game_log(text);
  ASSERT_EQ(sessions.at(0).errors.size(), 2u);
  EXPECT_EQ(sessions[0].errors[0].count, 2u);
  EXPECT_EQ(sessions[0].errors[1].count, 1u);
  EXPECT_NE(sessions[0].errors[0].fingerprint, sessions[0].errors[1].fingerprint);
  EXPECT_EQ(sessions[0].errors[0].fingerprint.size(), 16u);
  EXPECT_EQ(sessions[0].total_errors, 3u);
}

TEST(LogParser, FiftyFirstKindIsDroppedButCounted) {
  std::string text = start();
  // The kinds differ by letters because differing digits would be levelled out and merge them. 25
  // times 2 gives the 50 kinds that fit; the next one is only counted, and the repeated "kind ax"
  // still raises its entry, so the total is 50 + 1 + 1 = 52.
  for (char a = 'a'; a < 'a' + 25; ++a) {
    for (char b : {'x', 'y'}) text += std::string("ERROR: kind ") + a + b + "\n";
  }
  text += "ERROR: the 51st\nERROR: kind ax\n";
  auto sessions = parse_game_log(text);
  ASSERT_EQ(sessions.at(0).errors.size(), 50u);
  EXPECT_TRUE(sessions[0].truncated);
  EXPECT_EQ(sessions[0].total_errors, 52u);
  EXPECT_EQ(sessions[0].errors[0].count, 2u);
}

TEST(LogParser, CutWithEllipsisKeepsCharacters) {
  // The limit counts bytes of the text itself; the ellipsis comes on top of it.
  EXPECT_EQ(cut_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(cut_with_ellipsis("abcd", 3), "abc\u2026");
  // "я" is two bytes; a cut inside it moves before it.
  EXPECT_EQ(cut_with_ellipsis("abя", 3), "ab\u2026");
  // The two-byte letter takes bytes 300 and 301, and the title is cut before it rather than
  // through it.
  const std::string long_title(299, 'x');
  auto sessions = parse_game_log(start() + "ERROR: " + long_title + "яz\n");
  EXPECT_EQ(sessions.at(0).errors.at(0).title, long_title + "\u2026");
}

TEST(LogParser, UnicodeDigitsAndSpaces) {
  // Arabic-Indic digits are digits, and a no-break space indents a frame line.
  auto start_line = parse_session_start("BigWorld x starting on ٠٣/15/24 12:34:56");
  ASSERT_TRUE(start_line);
  EXPECT_EQ(start_line->second, "٠٣/15/24 12:34:56");
  EXPECT_EQ(frame_location("\u00a0File \"a\", line 3"), "a:3");
}

TEST(ReadGameLog, ReadsAtMostTheLast16MiB) {
  testing::TempHome dir;
  // At exactly the limit the leading 'A' is still there; one byte more and it is the byte that
  // falls away, as the end of the file is kept.
  for (std::uint64_t size : {kLogReadLimit, kLogReadLimit + 1}) {
    {
      std::ofstream out(dir.path() / "python.log", std::ios::binary | std::ios::trunc);
      out << 'A' << std::string(size - 1, 'b');
    }
    auto text = read_game_log(dir.path());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), kLogReadLimit);
    EXPECT_EQ(text->front(), size == kLogReadLimit ? 'A' : 'b');
  }
  EXPECT_FALSE(read_game_log(dir.path() / "missing"));
  {
    std::ofstream out(dir.path() / "python.log", std::ios::binary | std::ios::trunc);
    // The literal is split because "b" is a hex digit and would otherwise be taken into the
    // escape. The invalid byte is read as a replacement character and does not make the read fail.
    out << "a\xff" << "b";
  }
  EXPECT_EQ(read_game_log(dir.path()), "a\uFFFDb");
}

}  // namespace
}  // namespace krvn::game
