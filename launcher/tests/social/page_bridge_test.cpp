// The six commands as the page calls them: names and arguments through the dispatcher, results
// as the JSON text the page receives, failures as the page's error object.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "shell/headless.hpp"
#include "shell/state.hpp"
#include "social_fixture.hpp"

namespace krvn {
namespace {

using common::Json;

// Starts a headless app around the fixture's own state and store, so a sign_in in the test is
// visible to commands that enter by name through the dispatcher.
class PageBridgeTest : public krvn::testing::SocialTest {
 protected:
  void SetUp() override {
    shell::Builder builder;
    // The lambda keeps its own copies of the two pointers and registers them with the app; the
    // commands then work on the same objects as the test.
    builder.setup([state = state_,
                   store = store_](shell::AppHandle& app) -> std::expected<void, std::string> {
      app.state().manage(state);
      app.state().manage(store);
      return {};
    });
    builder.invoke_handler(invoke_dispatcher);
    shell::AppContext context;
    context.identifier = "krvn.social.test";
    context.product_name = "Social Test";
    shell::WindowConfig main;
    main.visible = false;
    context.windows.push_back(main);
    auto started = shell::HeadlessApp::start(std::move(builder), std::move(context));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so app_ is not used when the
    // start failed.
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = std::move(*started);
  }
  // The app goes first, while the state, store and server of the fixture still exist.
  void TearDown() override { app_.reset(); }

  std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(PageBridgeTest, ResultsAndFailuresReachThePageInTheirForms) {
  sign_in("A1");
  server_.answer("GET", "/me/friends", 200, R"({"friends": [{"dbid": 1, "nick": "x"}]})");
  EXPECT_EQ(app_->invoke_text("get_friends"),
            R"({"dbid":0,"has_played":true,"count":0,"online":0,"limit":null,"friends":[)"
            R"({"dbid":1,"nick":"x","online":false,"in_battle":false,"vehicle":null,)"
            R"("last_online":null,"clan":null,"global_rating":null,"source":null,)"
            R"("online_changed_at":null,"since":null}]})");

  server_.answer("GET", "/players/search", 200, R"({"players": [{"dbid": 2, "nick": "abc"}]})");
  // Trimmed, " a b " is three characters long, the inner space included, so it is sent. The "ab"
  // below is too short and gets an empty list instead of the registered player.
  EXPECT_EQ(app_->invoke_text("search_players", {{"q", " a b "}}),
            R"({"players":[{"dbid":2,"nick":"abc","online":false,"clan":null}]})");
  EXPECT_EQ(server_.requests_to("/players/search").at(0).target, "/players/search?q=a+b");
  EXPECT_EQ(app_->invoke_text("search_players", {{"q", "ab"}}), R"({"players":[]})");

  server_.answer("POST", "/me/friends", 200, R"({"dbid": 3, "nick": "Abc_1"})");
  auto added = app_->invoke("add_friend", {{"nick", "Abc_1"}});
  ASSERT_TRUE(added.has_value()) << added.error().dump();
  EXPECT_EQ((*added)["dbid"], 3);
  EXPECT_EQ(app_->invoke("add_friend", {{"nick", "a-b"}}),
            std::unexpected(Json{
                {"kind", "validation"}, {"message", "invalid_nick"}, {"code", "invalid_nick"}}));

  server_.answer("DELETE", "/me/friends/0", 204, "");
  // A command without a value reaches the page as JSON null.
  EXPECT_EQ(app_->invoke_text("remove_friend", {{"dbid", 0}}), "null");
  // An argument that does not fit its type fails before the command runs, and the page then gets a
  // plain string, not an object with a kind.
  EXPECT_EQ(app_->invoke("remove_friend", {{"dbid", -1}}),
            std::unexpected(Json("invalid args `dbid` for command `remove_friend`: invalid "
                                 "value: integer `-1`, expected u64")));

  server_.answer("GET", "/me/vehicles", 200, "{}");
  EXPECT_EQ(app_->invoke_text("get_vehicles"),
            R"({"dbid":0,"has_played":false,"count":0,"slots":0,"by_nation":{},"by_class":{},)"
            R"("by_level":{},"mastery_counts":{},"vehicles":[]})");
  server_.answer("GET", "/me/medals", 404, R"({"error": "no_stats", "message": "none yet"})");
  // Failures come as text here as well, with the keys of the error object in alphabetical order.
  EXPECT_EQ(app_->invoke_text("get_medals"),
            std::unexpected(std::string(
                R"({"code":"no_stats","kind":"api","message":"none yet","status":404})")));
}

}  // namespace
}  // namespace krvn
