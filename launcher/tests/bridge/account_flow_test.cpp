// The account commands as the page calls them, on the offline mock, with the session kept in the
// real credential store: the D-Bus session with the unlocked gnome-keyring that scripts/test
// starts. A launcher run in a new process is this binary started again with KRVN_BRIDGE_CHILD
// set: it does its job before any test runs and leaves.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mock/sample_data.hpp"
#include "app/app.hpp"
#include "bridge_fixture.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "testing/package_fixture.hpp"

namespace krvn::bridge_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// These two names are the contract between parent and child: the job to do and the file to answer
// in. An ordinary test run has neither set.
constexpr const char* kChildJob = "KRVN_BRIDGE_CHILD";
constexpr const char* kChildOut = "KRVN_BRIDGE_CHILD_OUT";

// --- child side -------------------------------------------------------------------------------

// A fresh launcher run over the home and profile inherited from the parent: answers get_me.
int restarted_get_me(const fs::path& out_file) {
  // Opened before the launcher starts so that a failed start can be reported too. It closes when
  // the function returns, which has to happen before the caller's _exit, as that flushes no
  // streams.
  std::ofstream out(out_file, std::ios::binary);
  auto started = shell::HeadlessApp::start(make_builder(), app_context(embedded_assets()));
  if (!started) {
    out << "start failed: " << started.error();
    return 1;
  }
  // Starting can succeed without this being the active launcher, if another instance already runs
  // on the same profile. That is reported as a failure, because the answer would not come from a
  // new run.
  if (!(*started)->running()) {
    out << "handed over to a running instance";
    return 1;
  }
  auto reply = (*started)->invoke_text("get_me");
  // The first word tells the parent whether the command worked. An error reply still returns 0,
  // since the exit code only says whether the launcher ran.
  out << (reply ? "ok " + *reply : "error " + reply.error());
  started->reset();
  return 0;
}

// Runs once the test program is fully set up, which a static initialiser is not.
class ChildJob : public ::testing::Environment {
 public:
  void SetUp() override {
    // With no job set this is an ordinary test run, and the environment does nothing.
    const char* job = std::getenv(kChildJob);
    if (job == nullptr) return;
    const char* out = std::getenv(kChildOut);
    // Code 2 means the request itself was unusable, either an unknown job or no output file, and
    // so differs from code 1 for a launcher that did not start.
    const int code =
        std::string_view(job) == "get_me" && out != nullptr ? restarted_get_me(out) : 2;
    ::_exit(code);  // the tests are the parent's
  }
};

// Registration has to happen before the tests are run, and initialising this variable does it.
// GoogleTest takes ownership of the object, so it must not be deleted here; the pointer itself is
// never read.
[[maybe_unused]] ::testing::Environment* const kChildEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildJob);

// --- parent side ------------------------------------------------------------------------------

const std::string kSamplePassword(api::mock::kSamplePassword);

// The shape in which an API failure reaches the page. Comparing the whole object means that an
// extra or missing member fails the test as well.
Json api_error(int status, std::string code, std::string message) {
  return Json{{"kind", "api"},
              {"status", status},
              {"code", std::move(code)},
              {"message", std::move(message)}};
}

// Keeps the order of the list, so callers can check sorting as well as content.
std::vector<std::string> nicks_of(const Json& list) {
  std::vector<std::string> nicks;
  for (const auto& entry : list) nicks.push_back(entry["nick"].get<std::string>());
  return nicks;
}

// Each test gets a launcher on the mock and tidies the credential entry afterwards. The profile
// name runs through all of it: it is part of both the keyring entry and the user file.
class AccountBridge : public LauncherBridge {
 protected:
  void SetUp() override {
    // Skipping leaves profile empty. TearDown still runs after a skip, and the empty name is what
    // keeps it from touching the keyring.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "the launcher keeps sessions in the Secret Service: needs the D-Bus "
                      "session with an unlocked gnome-keyring of scripts/test";
    }
    profile = current_profile().value_or("");
    ASSERT_FALSE(profile.empty()) << "a profile of this process's own keeps its entry apart";
    // The API base is a port where nothing listens, so a command that bypassed the mock would fail
    // instead of reaching a server.
    start_launcher(/*mock=*/true, "http://127.0.0.1:" + std::to_string(closed_port()));
  }
  void TearDown() override {
    // A failed run must not leave its entry in the shared keyring.
    if (!profile.empty()) {
      testing::run_tool(
          {"secret-tool", "clear", "service", "KorvaneLauncher", "user", "session-" + profile});
    }
  }

  // The credential entry as another program sees it; nullopt when there is none.
  std::optional<std::string> stored_secret() {
    // Uses a separate tool instead of the launcher's own code, so the check does not depend on the
    // code under test. The attributes must match those used in TearDown.
    auto found = testing::run_tool(
        {"secret-tool", "lookup", "service", "KorvaneLauncher", "user", "session-" + profile});
    // Any failure of the tool reads as no entry, so a test that needs an entry must check that
    // there is one.
    if (found.exit_code != 0) return std::nullopt;
    return found.out;
  }
  fs::path user_file() const { return data_dir() / ("user-" + profile + ".json"); }

  // get_me in a launcher run of a process of its own.
  std::string get_me_in_new_process() {
    const fs::path out = home.path() / "child-get_me.txt";
    // Resolves the link to this very binary and starts it again. The two variables make ChildJob
    // answer get_me and leave before a test runs.
    auto child = testing::run_tool({fs::read_symlink("/proc/self/exe").string()}, {},
                                   {{kChildJob, "get_me"}, {kChildOut, out.string()}});
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Joins the child's text and its exit code into one string, such as "ok {...} (exit 0)", so a
    // failed comparison shows both.
    return text.str() + " (exit " + std::to_string(child.exit_code) + ")";
  }

  std::string profile;
};

TEST_F(AccountBridge, RegistrationSignInFriendsGarageMedalsAndSignOut) {
  // Compared as text, which fixes the member order. Being signed out is a normal answer with a
  // null user, not an error.
  EXPECT_EQ(app->invoke_text("get_me"), R"({"user":null,"offline":false})");

  // Registration leaves the new account signed in.
  const std::string nick = "Br_" + std::to_string(::getpid());
  const std::string login = "br" + std::to_string(::getpid()) + "@example.org";
  // The blanks and the tab around the nickname are removed: the reply carries the bare name.
  auto joined = app->invoke(
      "register", {{"nickname", "  " + nick + "\t"}, {"login", login}, {"password", "password-1"}});
  ASSERT_TRUE(joined.has_value()) << joined.error().dump();
  EXPECT_EQ((*joined)["nickname"], nick);
  EXPECT_EQ((*joined)["login"], login);
  EXPECT_EQ((*joined)["has_played"], false);
  const std::string new_id = std::to_string((*joined)["id"].get<std::uint64_t>());
  // Both tokens carry the new account's id, which proves that the entry belongs to this account.
  // The refresh token ends in a number that the test leaves open.
  EXPECT_THAT(stored_secret().value_or("none"),
              MatchesRegex(R"(\{"access":"mock-access-)" + new_id +
                           R"(","refresh":"mock-refresh-)" + new_id + R"(-[0-9]+"\})"));
  // substr(3) cuts off "Br_", so Br_4242 becomes bR_4242: the same nickname in another case. The
  // login is different, which leaves the nickname as the only possible clash.
  EXPECT_EQ(app->invoke("register", {{"nickname", "bR_" + nick.substr(3)},
                                     {"login", "other" + login},
                                     {"password", "password-1"}}),
            std::unexpected(api_error(409, "nick_taken", "Nickname already taken")));
  // A rejected input has its own shape: kind validation, no status, and a message that repeats the
  // code.
  EXPECT_EQ(app->invoke("register", {{"nickname", "a-b"}, {"login", "x"}, {"password", "short"}}),
            std::unexpected(Json{
                {"kind", "validation"}, {"message", "invalid_nick"}, {"code", "invalid_nick"}}));

  // An account that has not played yet has no player data.
  auto no_friends = app->invoke("get_friends");
  ASSERT_TRUE(no_friends.has_value()) << no_friends.error().dump();
  EXPECT_EQ((*no_friends)["has_played"], false);
  EXPECT_EQ((*no_friends)["friends"], Json::array());
  auto no_medals = app->invoke("get_medals");
  ASSERT_TRUE(no_medals.has_value()) << no_medals.error().dump();
  // Without player data the id is 0 and the list is empty, yet the command succeeds; the page has
  // to look at has_played.
  EXPECT_EQ((*no_medals)["dbid"], 0);
  EXPECT_EQ((*no_medals)["medals"], Json::array());

  // Signing in replaces the session.
  EXPECT_EQ(app->invoke("login", {{"login", "Commander"}, {"password", kSamplePassword + "x"}}),
            std::unexpected(api_error(401, "invalid_credentials", "Invalid login or password")));
  // The login is trimmed and compared without case; the reply has the nickname in its stored
  // spelling.
  auto user = app->invoke("login", {{"login", " commander "}, {"password", kSamplePassword}});
  ASSERT_TRUE(user.has_value()) << user.error().dump();
  EXPECT_EQ((*user)["id"], 1);
  EXPECT_EQ((*user)["nickname"], "Commander");
  EXPECT_THAT(stored_secret().value_or("none"),
              MatchesRegex(R"(\{"access":"mock-access-1","refresh":"mock-refresh-1-[0-9]+"\})"));
  EXPECT_TRUE(fs::exists(user_file()));

  // Asked for as text because the member order is checked first, then parsed to compare the
  // content with the user that login returned.
  auto me_text = app->invoke_text("get_me");
  ASSERT_TRUE(me_text.has_value()) << me_text.error();
  EXPECT_THAT(member_names(*me_text), ElementsAre("user", "offline"));
  EXPECT_EQ(Json::parse(*me_text), (Json{{"user", *user}, {"offline", false}}));

  auto friends = app->invoke("get_friends");
  ASSERT_TRUE(friends.has_value()) << friends.error().dump();
  EXPECT_EQ((*friends)["count"], 6);
  EXPECT_EQ((*friends)["online"], 3);
  EXPECT_THAT(nicks_of((*friends)["friends"]),
              ElementsAre("KV1S_Enjoyer", "Sturmtiger", "Panzerfaust", "Marder_III", "Olga_T34",
                          "Wolverine"));

  // The match ignores case: stu finds both Sturmtiger and StuG_Life.
  auto hits = app->invoke("search_players", {{"q", "stu"}});
  ASSERT_TRUE(hits.has_value()) << hits.error().dump();
  EXPECT_THAT(nicks_of((*hits)["players"]), ElementsAre("Sturmtiger", "StuG_Life"));
  // Both nicknames above begin with these two letters, yet the answer is an empty list, and not an
  // error.
  EXPECT_EQ(app->invoke_text("search_players", {{"q", " st "}}), R"({"players":[]})");

  // A friend added gets an id above every listed one, and goes again on removal.
  auto added = app->invoke("add_friend", {{"nick", "Wolfpack"}});
  ASSERT_TRUE(added.has_value()) << added.error().dump();
  EXPECT_EQ((*added)["nick"], "Wolfpack");
  const auto added_id = (*added)["dbid"].get<std::uint64_t>();
  // Compares with the list fetched before the addition, so the new id is not compared with itself.
  for (const auto& entry : (*friends)["friends"]) {
    EXPECT_GT(added_id, entry["dbid"].get<std::uint64_t>());
  }
  auto with_added = app->invoke("get_friends");
  ASSERT_TRUE(with_added.has_value());
  EXPECT_EQ((*with_added)["count"], 7);
  EXPECT_THAT(nicks_of((*with_added)["friends"]), ::testing::Contains("Wolfpack"));
  // The duplicate check ignores case, and so does the check against one's own nickname below.
  EXPECT_EQ(app->invoke("add_friend", {{"nick", "wolfPACK"}}),
            std::unexpected(api_error(409, "already_friend", "Already in your friends list")));
  EXPECT_EQ(app->invoke("add_friend", {{"nick", "commander"}}),
            std::unexpected(api_error(400, "self_add", "You cannot add yourself")));
  EXPECT_EQ(app->invoke_text("remove_friend", {{"dbid", added_id}}), "null");
  // Removing is not repeatable: the first call answers null, the second reports that the player is
  // not a friend.
  EXPECT_EQ(app->invoke("remove_friend", {{"dbid", added_id}}),
            std::unexpected(api_error(404, "not_friend", "Not in your friends list")));
  auto after_removal = app->invoke("get_friends");
  ASSERT_TRUE(after_removal.has_value());
  // Names and order must both be back to what they were before the addition.
  EXPECT_EQ(nicks_of((*after_removal)["friends"]), nicks_of((*friends)["friends"]));

  auto garage_text = app->invoke_text("get_vehicles");
  ASSERT_TRUE(garage_text.has_value()) << garage_text.error();
  EXPECT_THAT(member_names(*garage_text),
              ElementsAre("dbid", "has_played", "count", "slots", "by_nation", "by_class",
                          "by_level", "mastery_counts", "vehicles"));
  const Json garage = Json::parse(*garage_text);
  EXPECT_EQ(garage["count"], 14);
  EXPECT_EQ(garage["slots"], 16);
  EXPECT_EQ(garage["vehicles"].size(), 14u);
  // The parts add up to the count above: 4 + 4 + 3 + 1 + 2 = 14. Sample data changed in one place
  // must be changed in the other.
  EXPECT_EQ(garage["by_nation"],
            (Json{{"ussr", 4}, {"germany", 4}, {"usa", 3}, {"uk", 1}, {"france", 2}}));
  EXPECT_EQ(garage["mastery_counts"], (Json{{"1", 2}, {"2", 1}, {"3", 2}, {"4", 1}}));

  auto medals_text = app->invoke_text("get_medals");
  ASSERT_TRUE(medals_text.has_value()) << medals_text.error();
  EXPECT_THAT(member_names(*medals_text),
              ElementsAre("dbid", "has_played", "total", "medals", "mastery", "mastery_levels",
                          "mastery_vehicles"));
  const Json medals = Json::parse(*medals_text);
  EXPECT_EQ(medals["total"], 75);
  EXPECT_EQ(medals["medals"].size(), 10u);
  // These add up to 6, the same total as the garage's mastery_counts: 1 + 2 + 1 + 2 here and 2 + 1
  // + 2 + 1 there.
  EXPECT_EQ(medals["mastery"],
            (Json{{"ace", 1}, {"first_class", 2}, {"second_class", 1}, {"third_class", 2}}));
  EXPECT_EQ(medals["mastery_levels"].size(), 4u);
  EXPECT_EQ(medals["mastery_vehicles"].size(), 3u);

  // Signing out ends the session everywhere it was kept.
  EXPECT_EQ(app->invoke_text("logout"), "null");
  // Both the keyring entry and the user file must go; the session is kept in the two places.
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_FALSE(fs::exists(user_file()));
  EXPECT_EQ(app->invoke_text("get_me"), R"({"user":null,"offline":false})");
  // Signed out, a command that needs an account fails with unauthorized, while get_me just above
  // still succeeds.
  EXPECT_EQ(app->invoke("get_friends"),
            std::unexpected(Json{{"kind", "unauthorized"}, {"message", "unauthorized"}}));
}

TEST_F(AccountBridge, TheSessionOutlivesTheProcessUntilSignOut) {
  auto user = app->invoke(
      "login", {{"login", std::string(api::mock::kSampleLogin)}, {"password", kSamplePassword}});
  ASSERT_TRUE(user.has_value()) << user.error().dump();
  // Kept for a comparison after the child has run, to show that restoring a session does not
  // rewrite it.
  const auto secret = stored_secret();
  ASSERT_TRUE(secret.has_value());
  EXPECT_THAT(*secret,
              MatchesRegex(R"(\{"access":"mock-access-1","refresh":"mock-refresh-1-[0-9]+"\})"));

  // Another process, another launcher run: signed in from the stored entry alone.
  stop_launcher();
  // This process's launcher is stopped by now; if it still ran, the child could hand over to it
  // and would report that instead of an answer.
  const std::string expected_me = Json{{"user", *user}, {"offline", false}}.dump();
  const std::string restarted = get_me_in_new_process();
  ASSERT_TRUE(restarted.starts_with("ok ")) << restarted;
  // Cuts the JSON out between the "ok " prefix and the exit code. For "ok {} (exit 0)" the suffix
  // starts at 5, so the length is 5 - 3 = 2. Searching from the end keeps a similar text inside
  // the JSON from being taken for the suffix.
  const std::string reply = restarted.substr(3, restarted.rfind(" (exit") - 3);
  // Parsed and written out again so that both sides come from the same Json type and spacing
  // cannot make them differ.
  EXPECT_EQ(Json::parse(reply).dump(), expected_me) << restarted;
  EXPECT_EQ(stored_secret(), secret);  // reading it changed nothing

  start_launcher(/*mock=*/true, "http://127.0.0.1:" + std::to_string(closed_port()));
  // A null for the optional argument is accepted and signs out just as a call without it does.
  EXPECT_EQ(app->invoke("logout", {{"all", nullptr}}), Json(nullptr));
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_FALSE(fs::exists(user_file()));

  stop_launcher();
  const std::string after = get_me_in_new_process();
  // Compares the whole string: the new run must start, answer normally and exit with 0, but find
  // no user.
  EXPECT_EQ(after, R"(ok {"user":null,"offline":false} (exit 0))");
}

}  // namespace
}  // namespace krvn::bridge_test
