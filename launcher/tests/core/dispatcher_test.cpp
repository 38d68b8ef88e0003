/*
 * Checks how a page command is looked up by name and how its arguments are judged before anything
 * runs. A name goes through find_command to its entry in the command table, and check_items then
 * holds the JSON arguments and a state registry against that entry. The result is either success
 * or one JSON string that can be compared whole. The fixture supplies a registry with the shared
 * state already in it, so a refusal there comes from the arguments; the last test passes an empty
 * registry to get the refusal for missing state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "core/dispatcher_args.hpp"
#include "app/dispatcher.hpp"
#include "shell/state.hpp"
#include "session/state.hpp"
#include "commands/pending_update.hpp"
#include "updater/handle.hpp"

namespace krvn {
namespace {

using common::Json;

// Walks the real table, so a new command is covered without an edit here, except for the count of
// synchronous ones, which has to be updated by hand.
TEST(CommandNames, AreRecognisedByteForByte) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : dispatch::command_table()) {
    names.insert(c.name);
    // Compares addresses, not contents: the lookup must return the table's own entry. With a
    // duplicated name, at least one of the two entries would fail here.
    EXPECT_EQ(dispatch::find_command(c.name), &c) << c.name;
    if (c.runs == dispatch::Runs::Sync) ++sync;
  }
  EXPECT_EQ(names.size(), dispatch::command_table().size());
  EXPECT_EQ(sync, 8);
  // Near misses in case, length and surrounding space: "logi" and "login_" show that neither a
  // prefix nor a longer name matches "login".
  for (std::string_view unknown : {"Login", "login_", "ping", "", "LOGIN", "get_settings ",
                                   "plugin:window|show", "install_launcher_updates", "logi"}) {
    EXPECT_EQ(dispatch::find_command(unknown), nullptr) << unknown;
  }
}

class ArgumentRules : public ::testing::Test {
 protected:
  // The updater is built first because AppState takes ownership of it. It gets a null first
  // argument and a default client, as these tests only check arguments and run no command.
  ArgumentRules() {
    auto up = std::make_shared<updater::Updater>(
        updater::make_updater(nullptr, api::ApiClient{}, updater::UpdaterShared{}, 0));
    registry_.manage(std::make_shared<AppState>(Config{}, api::ApiClient{}, std::move(up)));
    registry_.manage(std::make_shared<PendingUpdate>());
  }

  std::expected<void, Json> check(std::string_view command, const Json& args) {
    const auto* info = dispatch::find_command(command);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one. The command must be in the table, since the entry is
    // dereferenced next.
    EXPECT_NE(info, nullptr) << command;
    return dispatch::check_items(*info, args, registry_);
  }

  shell::StateRegistry registry_;
};

TEST_F(ArgumentRules, RefusalsArePlainStringsNamingKeyAndCommand) {
  struct Case {
    std::string_view command;
    Json args;
    const char* failure;  // nullptr: accepted
  };
  // The rows pair up around the edges. An optional key may be absent or null (`all`, `limit`),
  // while null for a required string is a type error. For u64, -1 is an invalid value but 1.5 an
  // invalid type, and 300 does not fit the u8 limit of 255. Snake-case `old_password` does not
  // stand in for `oldPassword`, and an unknown key such as `ignored` is accepted.
  const Case cases[] = {
      {"login",
       {{"login", "a"}},
       "invalid args `password` for command `login`: command login missing required key "
       "password"},
      {"login", {{"login", "a"}, {"password", "b"}}, nullptr},
      {"login",
       {{"login", 5}, {"password", "b"}},
       "invalid args `login` for command `login`: invalid type: integer `5`, expected a string"},
      {"login",
       {{"login", nullptr}, {"password", "b"}},
       "invalid args `login` for command `login`: invalid type: null, expected a string"},
      {"remove_friend",
       {{"dbid", -1}},
       "invalid args `dbid` for command `remove_friend`: invalid value: integer `-1`, expected "
       "u64"},
      {"remove_friend",
       {{"dbid", 1.5}},
       "invalid args `dbid` for command `remove_friend`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"remove_friend",
       {{"dbid", "7"}},
       "invalid args `dbid` for command `remove_friend`: invalid type: string \"7\", expected "
       "u64"},
      {"remove_friend", {{"dbid", 7}}, nullptr},
      {"logout", Json::object(), nullptr},
      {"logout", {{"all", nullptr}}, nullptr},
      {"logout", {{"all", true}}, nullptr},
      {"logout",
       {{"all", "yes"}},
       "invalid args `all` for command `logout`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"fetch_news", {{"limit", nullptr}}, nullptr},
      {"fetch_news",
       {{"limit", -3}},
       "invalid args `limit` for command `fetch_news`: invalid value: integer `-3`, expected "
       "u64"},
      {"change_password",
       {{"old_password", "a"}, {"new_password", "b"}},
       "invalid args `oldPassword` for command `change_password`: command change_password "
       "missing required key oldPassword"},
      {"change_password", {{"oldPassword", "a"}, {"newPassword", "b"}}, nullptr},
      {"register",
       {{"nickname", "n"}, {"login", "l"}},
       "invalid args `password` for command `register`: command register missing required key "
       "password"},
      {"inspect_install_dir",
       {{"path", 3}},
       "invalid args `path` for command `inspect_install_dir`: invalid type: integer `3`, "
       "expected a string"},
      {"set_settings", {{"settings", Json::object()}}, nullptr},
      {"set_settings",
       {{"settings", nullptr}},
       "invalid args `settings` for command `set_settings`: invalid type: null, expected "
       "struct Settings"},
      {"set_settings",
       {{"settings", {{"download_threads", 300}}}},
       "invalid args `settings` for command `set_settings`: invalid value: integer `300`, "
       "expected u8"},
      {"app_set_language", Json::object(),
       "invalid args `lang` for command `app_set_language`: command app_set_language missing "
       "required key lang"},
      {"get_settings", {{"ignored", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    auto result = check(c.command, c.args);
    if (c.failure == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result.has_value())
          << c.command << " " << c.args.dump() << " -> " << result.error().dump();
    } else {
      ASSERT_FALSE(result.has_value()) << c.command << " " << c.args.dump();
      EXPECT_EQ(result.error(), Json(c.failure)) << c.command << " " << c.args.dump();
    }
  }
}

TEST(ArgumentRulesWithoutState, NameTheMissingItemAndTheCommand) {
  shell::StateRegistry empty;
  const auto* info = dispatch::find_command("install_launcher_update");
  // The arguments are empty as well, yet the refusal is about the state the command needs.
  auto result = dispatch::check_items(*info, Json::object(), empty);
  ASSERT_FALSE(result.has_value());
  // rfind with position 0 is a prefix test: the field and command names are fixed, the wording
  // after them is free.
  EXPECT_EQ(result.error().get<std::string>().rfind(
                "state not managed for field `state` on command `install_launcher_update`", 0),
            0u);
  // Commands that need no shared state run without it.
  EXPECT_TRUE(dispatch::check_items(*dispatch::find_command("get_settings"), Json::object(), empty)
                  .has_value());
}

}  // namespace
}  // namespace krvn
