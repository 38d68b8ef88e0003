/*
 * Reads server status answers and token pairs and compares the results with expected values, error
 * texts or written JSON. Status bodies go through `parse_server_status`, which renames and derives
 * members, and `server_status_json` then writes the status without its `client`. Expected statuses
 * are built by changing the status read from "{}", so the table of single members rests on the
 * defaults tested before it. Tokens have two readers: `read_token_pair` searches a server answer
 * under several names, while `common::parse` accepts just the strict stored form.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/status.hpp"
#include "api/tokens.hpp"

namespace krvn::api {
namespace {

using ::testing::HasSubstr;

// Reads a body that is expected to be valid. A failure is recorded with the reader's error text
// and a default status is returned, so the calling test goes on without touching a value that is
// not there. `status.error()` is evaluated just when the expectation fails.
ServerStatus parsed(std::string_view body) {
  auto status = parse_server_status(body);
  EXPECT_TRUE(status.has_value()) << status.error();
  return status.value_or(ServerStatus{});
}

// The names shift between answer and status: the number `online` becomes `players`, and
// `game_available` becomes the flag `online`. Unknown members such as `extra` are skipped.
TEST(ServerStatusTest, FullAnswerIsDerivedAndWrittenInOrder) {
  const ServerStatus status = parsed(R"({
    "in_battle": 3, "online": 12, "game_available": true, "extra": {"a": [1, 2]},
    "login_address": "game.test:20014", "registration_open": false, "version": "1.2.0",
    "launcher": {"latest": "0.2.0", "min_version": null, "mandatory": true, "channel": "beta"},
    "client": {"version": "1.1.0", "file_count": 9, "overlays": ["lang.de"]},
    "relay": {"name": "NL", "login_address": "relay.test:20014", "voice_host": "v.test"}
  })");
  EXPECT_TRUE(status.online);
  EXPECT_EQ(status.players, 12u);
  EXPECT_EQ(status.in_battle, 3u);
  EXPECT_EQ(status.version, "1.2.0");
  ASSERT_TRUE(status.client.has_value());
  // `client` is kept as the JSON received, with `file_count` and `overlays`, and has to be checked
  // here because the written status leaves it out.
  EXPECT_EQ(*status.client,
            Json::parse(R"({"version": "1.1.0", "file_count": 9, "overlays": ["lang.de"]})"));
  EXPECT_EQ(server_status_json(status).dump(),
            R"({"online":true,"players":12,"in_battle":3,"login_address":"game.test:20014",)"
            R"("registration_open":false,"version":"1.2.0",)"
            R"("launcher":{"latest":"0.2.0","min_version":null,"mandatory":true,"channel":"beta"},)"
            R"("relay":{"name":"NL","login_address":"relay.test:20014","voice_host":"v.test"}})");
}

// Absent members are written as null, zero or false, but `registration_open` defaults to true.
TEST(ServerStatusTest, EmptyAnswerTakesDefaultsAndWritesEveryMember) {
  const ServerStatus status = parsed("{}");
  EXPECT_EQ(server_status_json(status).dump(),
            R"({"online":false,"players":0,"in_battle":0,"login_address":null,)"
            R"("registration_open":true,"version":null,"launcher":null,"relay":null})");
  EXPECT_EQ(status.client, std::nullopt);
}

// One body and the changes it should make to the default status; a row with an empty function
// expects no change at all.
struct StatusCase {
  const char* label;
  const char* body;
  std::function<void(ServerStatus&)> expected;  // applied to the status of "{}"
};

// A relay that is ill-typed, incomplete or has a blank address is dropped and the rest of the
// status survives. The launcher and client are stricter, as the next test shows.
TEST(ServerStatusTest, MembersAreReadByTheirRules) {
  const std::vector<StatusCase> cases = {
      {"null counts", R"({"online": null, "in_battle": null})", [](ServerStatus&) {}},
      {"largest count", R"({"online": 4294967295})",
       [](ServerStatus& s) { s.players = 4294967295u; }},
      {"client version used", R"({"client": {"version": "0.9.22", "file_count": 3}})",
       [](ServerStatus& s) {
         // Without a version of its own the status takes the one from `client`.
         s.version = "0.9.22";
         s.client = Json::parse(R"({"version": "0.9.22", "file_count": 3})");
       }},
      {"empty version wins", R"({"version": "", "client": {"version": "0.9.22"}})",
       [](ServerStatus& s) {
         // A version that is present wins, so 0.9.22 is not taken over from the client.
         s.version = "";
         s.client = Json::parse(R"({"version": "0.9.22"})");
       }},
      {"null client", R"({"client": null, "version": null})", [](ServerStatus&) {}},
      {"empty launcher", R"({"launcher": {}})",
       [](ServerStatus& s) { s.launcher = LauncherPolicy{}; }},
      {"null launcher", R"({"launcher": null})", [](ServerStatus&) {}},
      {"relay as text", R"({"relay": "NL"})", [](ServerStatus&) {}},
      {"empty relay", R"({"relay": {}})", [](ServerStatus&) {}},
      {"blank relay address", R"({"relay": {"name": "NL", "login_address": " \t "}})",
       [](ServerStatus&) {}},
      {"ill-typed relay", R"({"relay": {"name": 1, "login_address": "r:1"}})",
       [](ServerStatus&) {}},
      {"relay kept as received", R"({"relay": {"name": "NL", "login_address": " r.test:1 "}})",
       [](ServerStatus& s) {
         // The spaces around the address are kept: white space matters for deciding whether an
         // address is blank, but the stored text is not trimmed.
         s.relay = RelayInfo{"NL", " r.test:1 ", std::nullopt};
       }},
      {"relay in array form", R"({"relay": ["NL", "r.test:1", null]})",
       [](ServerStatus& s) {
         s.relay = RelayInfo{"NL", "r.test:1", std::nullopt};
       }},
      {"array form", R"([true, 5, 2, "g.test:1"])",
       [](ServerStatus& s) {
         // The first element is `game_available` and the second the player count, so [true, 5, 2,
         // ...] gives online with 5 players.
         s.online = true;
         s.players = 5;
         s.in_battle = 2;
         s.login_address = "g.test:1";
       }},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Starting from the defaults makes the comparison cover the members a row does not mention.
    ServerStatus expected = parsed("{}");
    c.expected(expected);
    EXPECT_EQ(parsed(c.body), expected);
  }
}

// The second text of a row is a part the error must contain. 12.0 and 1e1 are refused although
// their values are whole, and the array has ten elements where the status has nine members.
TEST(ServerStatusTest, BadMembersFailTheWholeStatus) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"online": 12.0})", ""},
      {R"({"online": -1})", ""},
      {R"({"online": 1e1})", ""},
      {R"({"online": 4294967296})", ""},
      {R"({"online": "12"})", ""},
      {R"({"game_available": null})", ""},
      {R"({"registration_open": null})", ""},
      {R"({"online": 1, "online": 2})", "`online`"},
      {R"({"launcher": {"mandatory": "yes"}})", ""},
      {R"({"launcher": {"mandatory": null}})", ""},
      {R"({"launcher": 5})", "struct LauncherPolicy"},
      {R"({"client": "1.0"})", "struct ClientPublished"},
      {R"("status")", "struct RawServerStatus"},
      {"null", "struct RawServerStatus"},
      {R"([true, 1, 2, null, true, null, null, null, null, 7])", ""},
      {R"({"online": 1} x)", ""},
  };
  for (const auto& [body, mention] : cases) {
    SCOPED_TRACE(body);
    auto status = parse_server_status(body);
    // Must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error(), HasSubstr(mention));
  }
}

TEST(ServerStatusTest, RelayWithoutVoiceHostIsWrittenAsNull) {
  const ServerStatus status =
      parsed(R"({"relay": {"name": "NL", "login_address": "  r.test:20014 "}})");
  EXPECT_EQ(server_status_json(status)["relay"].dump(),
            R"({"name":"NL","login_address":"  r.test:20014 ","voice_host":null})");
}

struct TokenCase {
  const char* label;
  const char* answer;
  // nullopt means that the answer holds no complete pair.
  std::optional<TokenPair> expected;
};

// If `tokens` is an object, the search stays inside it, even when the other half lies outside.
// Otherwise the top level is searched. Names have an order, `access` before `jwt` and
// `refresh_token` before `refresh`, and a value that is not text is passed over: `access_token` 5
// gives way to `token`.
TEST(TokenPairTest, ReaderFindsThePairWhereServersPutIt) {
  const std::vector<TokenCase> cases = {
      {"tokens object", R"({"tokens": {"access_token": "a", "refresh_token": "r"}})",
       TokenPair{"a", "r"}},
      {"top level", R"({"access": "a", "refresh": "r"})", TokenPair{"a", "r"}},
      {"jwt", R"({"jwt": "j", "refresh": "r"})", TokenPair{"j", "r"}},
      {"name order", R"({"jwt": "j", "token": "t", "access": "a", "refresh": "r",
                        "refresh_token": "rt"})",
       TokenPair{"a", "rt"}},
      {"outer member not consulted", R"({"tokens": {"access": "a"}, "refresh": "r"})",
       std::nullopt},
      {"number passed over", R"({"access_token": 5, "token": "t", "refresh_token": "r"})",
       TokenPair{"t", "r"}},
      {"tokens not an object", R"({"tokens": "x", "access": "a", "refresh": "r"})",
       TokenPair{"a", "r"}},
      {"empty strings", R"({"access": "", "refresh": ""})", TokenPair{"", ""}},
      {"refresh missing", R"({"access": "a", "refresh": null})", std::nullopt},
      {"array", R"(["a", "r"])", std::nullopt},
      {"null", "null", std::nullopt},
      {"text", R"("a")", std::nullopt},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_token_pair(Json::parse(c.answer)), c.expected);
  }
}

// The stored form has no alternative names: both members must be there as text, and a repeated one
// is an error.
TEST(TokenPairTest, StoredFormNeedsBothMembers) {
  EXPECT_EQ(common::to_json(TokenPair{"a\"b", "r"}).dump(), R"({"access":"a\"b","refresh":"r"})");
  EXPECT_EQ(common::parse<TokenPair>(R"({"refresh": "r", "x": 1, "access": "a"})"),
            (TokenPair{"a", "r"}));
  for (const char* bad : {R"({"access": "a"})", R"({"access": "a", "refresh": 1})",
                          R"({"access": "a", "access": "b", "refresh": "r"})"}) {
    EXPECT_FALSE(common::parse<TokenPair>(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace krvn::api
