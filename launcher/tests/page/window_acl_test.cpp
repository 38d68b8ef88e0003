/*
 * Sends commands to the running shell as different callers and compares the whole answer, error
 * text included. A call is first checked against the permission table by command, calling window
 * and local or remote page. An allowed call can still fail later, because the command does not
 * exist or because the URL is outside the opener's scope, and each stage has its own message. A
 * second test reads the table directly, without starting the launcher.
 */
#include <chrono>
#include <string>
#include <vector>

#include "page_fixture.hpp"

namespace krvn {
namespace {

using common::Json;

// Puts the text on the error side, so that a success carrying the same text would not compare
// equal.
std::expected<Json, Json> refused(const std::string& text) { return std::unexpected(Json(text)); }

TEST_F(LauncherPage, TheMainWindowsCommandTableDecidesEveryShellCall) {
  start([](shell::AppContext& context) {
    shell::WindowConfig other = context.windows.front();
    other.label = "other";
    // The copy brings the main window's fallback along; without it no timer shows this second
    // window during the test.
    other.show_fallback.reset();
    context.windows.push_back(other);
  });
  // One caller is a window the table does not name, the other a page that is not local; each
  // differs from the default call in that single point.
  const shell::PageCall other{.window = "other"};
  const shell::PageCall remote{.local = false};
  // All rows run against one launcher, in order, and the opened list checked below depends on that
  // order. An accepted command without a result answers null. The ping row passes the table and
  // fails only at the lookup, hence "not found".
  const struct {
    std::string command;
    Json args;
    shell::PageCall call;
    std::expected<Json, Json> expected;
  } cases[] = {
      {"plugin:window|start_dragging", Json::object(), {}, Json(nullptr)},
      {"plugin:window|internal_toggle_maximize", Json::object(), {}, Json(nullptr)},
      {"plugin:window|minimize", {{"label", "main"}}, {}, Json(nullptr)},
      {"plugin:window|set_size", Json::object(), {}, refused("Command plugin:window|set_size not allowed by ACL")},
      {"plugin:window|hide", Json::object(), {}, refused("Command plugin:window|hide not allowed by ACL")},
      {"plugin:window|set_title", Json::object(), {}, refused("Command plugin:window|set_title not allowed by ACL")},
      {"plugin:shell|open", {{"path", "https://example.org"}}, {}, refused("Command plugin:shell|open not allowed by ACL")},
      {"plugin:opener|open_path", {{"path", "/etc"}}, {}, refused("Command plugin:opener|open_path not allowed by ACL")},
      {"plugin:window|show", {{"label", "other"}}, other, refused("Command plugin:window|show not allowed by ACL")},
      {"plugin:event|listen", {{"event", "x"}}, other, refused("Command plugin:event|listen not allowed by ACL")},
      {"plugin:window|show", {{"label", "main"}}, remote, refused("Command plugin:window|show not allowed by ACL")},
      {"plugin:event|listen", {{"event", "x"}}, remote, refused("Command plugin:event|listen not allowed by ACL")},
      {"get_app_info", Json::object(), remote, refused("Command get_app_info not allowed by ACL")},
      // Application commands are the main window's alone.
      {"get_app_info", Json::object(), other, refused("Command get_app_info not allowed by ACL")},
      {"ping", Json::object(), {}, refused("Command ping not found")},
      {"plugin:opener|open_url", {{"url", "https://example.org/a"}}, {}, Json(nullptr)},
      {"plugin:opener|open_url", {{"url", "http://example.org/b"}}, {}, Json(nullptr)},
      {"plugin:opener|open_url", {{"url", "mailto:team@example.org"}}, {}, Json(nullptr)},
      {"plugin:opener|open_url", {{"url", "tel:+100"}}, {}, Json(nullptr)},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, {}, refused("Not allowed to open url file:///etc/passwd")},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, {}, refused("Not allowed to open url javascript:alert(1)")},
      {"plugin:opener|open_url", {{"url", "data:text/html,x"}}, {}, refused("Not allowed to open url data:text/html,x")},
      {"plugin:opener|open_url", {{"url", "ftp://example.org"}}, {}, refused("Not allowed to open url ftp://example.org")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_->invoke(c.command, c.args, c.call), c.expected) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(app_->invoke("plugin:event|listen", {{"event", "update://state"}})->is_number());
  EXPECT_TRUE(app_->invoke("get_app_info")->is_object());
  // The four accepted URLs in the order of their rows; the refused ones must have left nothing
  // here.
  EXPECT_EQ(app_->opened(), (std::vector<std::string>{"https://example.org/a", "http://example.org/b",
                                                      "mailto:team@example.org", "tel:+100"}));
  // Close passes the table: the window goes (and its answer with it).
  (void)app_->invoke("plugin:window|close", {{"label", "main"}}, {.timeout = std::chrono::milliseconds(500)});
  EXPECT_FALSE(app_->window("main").exists);
}

TEST(MainWindowPermissions, GrantExactlyTheListedCommandsToMain) {
  const shell::PermissionTable table = main_window_permissions();
  // Counts commands, not grants: a command granted twice is still one key.
  EXPECT_EQ(table.allowed.size(), 129u);
  EXPECT_TRUE(table.denied.empty());
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(grant.local) << key;
    }
  }
  // Named twice by the permission set: a second, identical grant.
  for (const char* twice : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                            "plugin:event|unlisten", "plugin:opener|open_url",
                            "plugin:window|is_maximized"}) {
    EXPECT_EQ(table.allowed.at(twice).size(), 2u) << twice;
  }
  const shell::Scope* opener = table.scope("opener");
  // The pointer is dereferenced next, so a missing scope has to end the test here.
  ASSERT_NE(opener, nullptr);
  // JSON arrays compare in order, so moving a pattern fails this too. file, javascript, data and
  // ftp URLs match none of the four, which is why the rows above refuse them.
  EXPECT_EQ(Json(opener->allow), Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},
                                                  {"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener->deny.empty());
}

}  // namespace
}  // namespace krvn
