#include <gtest/gtest.h>

#include "voice/bridge_protocol.hpp"

namespace krvn::voice {
namespace {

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
    ASSERT_TRUE(in.has_value()) << c.line << ": " << in.error();
    EXPECT_EQ(in->t, c.t);
    EXPECT_EQ(in->dbid, c.dbid);
    EXPECT_EQ(in->on, c.on);
    EXPECT_EQ(in->mic, c.mic);
  }
}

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
  for (auto [line, level] : cases) EXPECT_EQ(bridge_level(*parse_incoming(line)), level) << line;
}

TEST(BridgeLines, OutgoingExactText) {
  EXPECT_EQ(welcome_line(2), R"({"t":"welcome","v":2})");
  EXPECT_EQ(error_line(), R"({"t":"error","code":"account_mismatch"})");
  EXPECT_EQ(pong_line(), R"({"t":"pong"})");
  const BridgeSnapshot s{true, "Root \"A\"", {3, 4, 9}};
  EXPECT_EQ(state_line(s, 1, true),
            R"({"t":"state","connected":true,"channel":"Root \"A\"","members":[3,4,9],)"
            R"("self_mute":false,"deaf":false,"mode":"ptt"})");
  EXPECT_EQ(state_line({}, 2, false),
            R"({"t":"state","connected":false,"enabled":false,"channel":"","members":[],)"
            R"("self_mute":false,"deaf":false,"mode":"ptt"})");
  EXPECT_EQ(speaking_line(4294967295u, false), R"({"t":"speaking","dbid":4294967295,"on":false})");
  EXPECT_EQ(devices_line({"Mic A", "B\xFF"}, ""),
            R"({"t":"devices","input":["Mic A","B)"
            "\xEF\xBF\xBD"
            R"("],"current":""})");
  EXPECT_EQ(bridge_file_content(40123, "00ff", 77), R"({"v":1,"port":40123,"secret":"00ff","pid":77})");
}

TEST(BridgeLines, LogSafeEscapesControls) {
  EXPECT_EQ(log_safe("Tank\nman\x1b[31m\\"), "Tank\\x0aman\\x1b[31m\\\\");
  EXPECT_EQ(log_safe("Plain \xC3\xA4"), "Plain \xC3\xA4");
}

}  // namespace
}  // namespace krvn::voice
