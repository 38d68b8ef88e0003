/*
 * Checks the text side of the game bridge with no socket or runtime: parsing a game's lines,
 * choosing the protocol level, building the lines sent back, escaping text for the log, and
 * cutting a byte stream into lines. Parser, builders and escaper are compared with fixed texts or
 * values, so a changed field order or spacing in an outgoing line fails here. The splitter keeps
 * state between calls: chunks go through feed in stream order, then finish runs once, and only if
 * no feed failed.
 */
#include <gtest/gtest.h>

#include "voice/bridge/bridge_protocol.hpp"

namespace krvn::voice {
namespace {

// A field that is absent or null must come back as nullopt, which differs from false or 0. In the
// array form position decides: `["mute_user",null,null,7,null,true]` gives dbid 7 from the fourth
// element and on = true from the sixth.
TEST(BridgeLines, IncomingAccepted) {
  struct Case {
    const char* line;
    const char* t;
    std::optional<std::uint64_t> dbid;
    std::optional<bool> on;
    std::optional<double> mic;
  };
  const Case cases[] = {
      {R"({"t":"ping","x":[1,2]})", "ping", {}, {}, {}},
      {R"(  {"t":"ptt"}  )", "ptt", {}, {}, {}},
      {R"({"t":"mute_user","dbid":5})", "mute_user", 5, {}, {}},
      {R"({"t":"mute_user","dbid":5,"on":false})", "mute_user", 5, false, {}},
      {R"({"t":"settings","mic":50.5})", "settings", {}, {}, 50.5},
      {R"({"t":"ptt","on":null})", "ptt", {}, {}, {}},
      {R"(["ping"])", "ping", {}, {}, {}},
      {R"(["mute_user",null,null,7,null,true])", "mute_user", 7, true, {}},
      {R"({"t":"hello","dbid":18446744073709551615})", "hello", 18446744073709551615ull, {}, {}},
  };
  for (const auto& c : cases) {
    auto in = parse_incoming(c.line);
    // Must stay an ASSERT: the checks below dereference the result.
    ASSERT_TRUE(in.has_value()) << c.line << ": " << in.error();
    EXPECT_EQ(in->t, c.t);
    EXPECT_EQ(in->dbid, c.dbid);
    EXPECT_EQ(in->on, c.on);
    EXPECT_EQ(in->mic, c.mic);
  }
}

// One bad field refuses the whole line, even when the type is known. 18446744073709551616 is 2^64,
// one past the largest dbid accepted above.
TEST(BridgeLines, IncomingRefused) {
  const char* refused[] = {
      R"({"t":"ping","t":"ping"})",
      R"({"t":null})",
      R"({"v":1})",
      R"({"t":"settings","mic":"50"})",
      R"({"t":"hello","v":-1})",
      R"({"t":"hello","v":1.5})",
      R"({"t":"hello","dbid":18446744073709551616})",
      R"({"t":"hello","secret":5})",
      R"({"t":"ptt","on":1})",
      R"({"t":"ping"} x)",
      R"({"t":"ping"}{"t":"ping"})",
      R"([])",
      R"(["ping",1,"s",2,"n",true,true,"i",1,2,3])",
      R"("ping")",
      "",
  };
  for (const char* line : refused) EXPECT_FALSE(parse_incoming(line).has_value()) << line;
}

TEST(BridgeLines, Level) {
  const std::pair<const char*, int> cases[] = {
      {R"({"t":"hello"})", 1}, {R"({"t":"hello","v":0})", 1}, {R"({"t":"hello","v":1})", 1},
      {R"({"t":"hello","v":2})", 2}, {R"({"t":"hello","v":7})", 2}};
  // Dereferenced unchecked, so each line in this table has to parse.
  for (auto [line, level] : cases) EXPECT_EQ(bridge_level(*parse_incoming(line)), level) << line;
}

TEST(BridgeLines, OutgoingExactText) {
  EXPECT_EQ(welcome_line(2), R"({"t":"welcome","v":2})");
  EXPECT_EQ(error_line(), R"({"t":"error","code":"account_mismatch"})");
  EXPECT_EQ(pong_line(), R"({"t":"pong"})");
  const BridgeSnapshot s{true, "Root \"A\"", {3, 4, 9}};
  // Level 1 leaves out "enabled", so the true passed here doesn't show; the level 2 line below
  // carries it.
  EXPECT_EQ(state_line(s, 1, true),
            R"({"t":"state","connected":true,"channel":"Root \"A\"","members":[3,4,9],)"
            R"("self_mute":false,"deaf":false,"mode":"ptt"})");
  EXPECT_EQ(state_line({}, 2, false),
            R"({"t":"state","connected":false,"enabled":false,"channel":"","members":[],)"
            R"("self_mute":false,"deaf":false,"mode":"ptt"})");
  EXPECT_EQ(speaking_line(4294967295u, false), R"({"t":"speaking","dbid":4294967295,"on":false})");
  // The byte FF is not UTF-8 and comes out as U+FFFD, bytes EF BF BD. They sit in an ordinary
  // literal because a raw string would keep the backslashes as text.
  EXPECT_EQ(devices_line({"Mic A", "B\xFF"}, ""),
            R"({"t":"devices","input":["Mic A","B)"
            "\xEF\xBF\xBD"
            R"("],"current":""})");
  EXPECT_EQ(bridge_file_content(40123, "00ff", 77), R"({"v":1,"port":40123,"secret":"00ff","pid":77})");
}

// The backslash is doubled too, so an escape written by log_safe can't be confused with the same
// characters in the input.
TEST(BridgeLines, LogSafeEscapesControls) {
  EXPECT_EQ(log_safe("Tank\nman\x1b[31m\\"), "Tank\\x0aman\\x1b[31m\\\\");
  EXPECT_EQ(log_safe("Plain \xC3\xA4"), "Plain \xC3\xA4");
}

// The stream cut into lines, whatever the chunks it arrives in.
TEST(BridgeLines, SplitterCutsLinesAndRefusesLongOrBrokenOnes) {
  const std::string max(4096, 'a');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;  // read before the end or the fault
    bool valid;                      // to the end of the stream
  };
  // The carriage return counts towards the 4096 bytes although it is dropped: 4095 and cr fits,
  // 4096 and cr does not.
  const std::vector<Case> cases = {
      {"two lines", "a\nb\n", {"a", "b"}, true},
      {"cr before lf dropped", "a\r\nb\r\n", {"a", "b"}, true},
      {"last line without lf", "a\nb", {"a", "b"}, true},
      {"empty lines kept", "\n\n", {"", ""}, true},
      {"lone cr kept inside", "a\rb\n", {"a\rb"}, true},
      {"4096 bytes", max + "\n", {max}, true},
      {"4095 and cr", max.substr(1) + "\r\n", {max.substr(1)}, true},
      {"4097 bytes", max + "b\n", {}, false},
      {"4096 and cr", max + "\r\n", {}, false},
      {"4097 without lf", "x\n" + max + "b", {"x"}, false},
      {"not utf-8", "ok\n\xff\nnext\n", {"ok"}, false},
      {"last line not utf-8", "ok\n\xc3", {"ok"}, false},
  };
  for (const Case& c : cases) {
    // Single bytes part every cr from its lf; the full size delivers everything in one feed.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      BridgeLineSplitter splitter;
      std::vector<std::string> got;
      bool ok = true;
      for (std::size_t at = 0; ok && at < c.stream.size(); at += chunk) {
        ok = splitter.feed(std::string_view(c.stream).substr(at, chunk), got);
      }
      std::optional<std::string> last;
      // Hands over a last line that had no line feed, and can still fail, as with the lone C3
      // byte.
      if (ok) ok = splitter.finish(last);
      if (last) got.push_back(*last);
      // Lines completed before a fault must be delivered even when the fault is in the same chunk.
      EXPECT_EQ(got, c.lines) << c.name << " in chunks of " << chunk;
      EXPECT_EQ(ok, c.valid) << c.name << " in chunks of " << chunk;
    }
  }
}

}  // namespace
}  // namespace krvn::voice
