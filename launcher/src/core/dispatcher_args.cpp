/*
 * Holds the fixed table that maps a command name to how it runs and which items its body takes,
 * and finds entries in it. Each item list is a constant array that its table row views through a
 * span. The look-up relies on the rows being ordered by name length, which compile-time checks
 * enforce together with the shortest and longest length. The argument readers in the header use
 * invalid_args to word their failures.
 */
#include "core/dispatcher_args.hpp"

#include <array>

namespace krvn::dispatch {
namespace {

using enum Runs;

// Items per command, in the order of the body's parameters.
constexpr ItemSpec kLoginItems[] = {
    {Item::State, "state"}, {Item::Text, "login"}, {Item::Text, "password"}};
// An optional kind: under the rule of optional_arg, a missing or null "all" counts as absent,
// while a value of the wrong type is still an error.
constexpr ItemSpec kLogoutItems[] = {{Item::State, "state"}, {Item::OptBool, "all"}};
constexpr ItemSpec kGetMeItems[] = {{Item::State, "state"}};
// Three items in a row have the same kind, so the compiler would not notice two of them swapped;
// the order has to follow the body's parameters.
constexpr ItemSpec kRegisterItems[] = {{Item::State, "state"},
                                       {Item::Text, "nickname"},
                                       {Item::Text, "login"},
                                       {Item::Text, "password"}};
constexpr ItemSpec kModsListItems[] = {{Item::State, "state"}};
constexpr ItemSpec kGetMedalsItems[] = {{Item::State, "state"}};
constexpr ItemSpec kAddFriendItems[] = {{Item::State, "state"}, {Item::Text, "nick"}};
constexpr ItemSpec kFetchNewsItems[] = {{Item::State, "state"}, {Item::OptU64, "limit"}};
constexpr ItemSpec kGetFriendsItems[] = {{Item::State, "state"}};
constexpr ItemSpec kModInstallItems[] = {{Item::State, "state"}, {Item::Text, "slug"}};
constexpr ItemSpec kLaunchGameItems[] = {{Item::State, "state"}};
constexpr ItemSpec kGetVehiclesItems[] = {{Item::State, "state"}};
constexpr ItemSpec kReportStartItems[] = {{Item::State, "state"}};
constexpr ItemSpec kFetchStatusItems[] = {{Item::State, "state"}};
constexpr ItemSpec kMeasurePingItems[] = {{Item::State, "state"}};
constexpr ItemSpec kCheckUpdateItems[] = {{Item::State, "state"}};
constexpr ItemSpec kStartUpdateItems[] = {{Item::State, "state"}};
constexpr ItemSpec kPauseUpdateItems[] = {{Item::State, "state"}};
constexpr ItemSpec kVerifyFilesItems[] = {{Item::State, "state"}};
// The settings arrive as one record under a single key, not as separate arguments per setting.
constexpr ItemSpec kSetSettingsItems[] = {{Item::State, "state"},
                                          {Item::SettingsRecord, "settings"}};
constexpr ItemSpec kGetAppInfoItems[] = {{Item::State, "state"}};
constexpr ItemSpec kListSessionsItems[] = {{Item::State, "state"}};
constexpr ItemSpec kRemoveFriendItems[] = {{Item::State, "state"}, {Item::U64, "dbid"}};
constexpr ItemSpec kResumeUpdateItems[] = {{Item::State, "state"}};
constexpr ItemSpec kCancelUpdateItems[] = {{Item::State, "state"}};
constexpr ItemSpec kModUninstallItems[] = {{Item::State, "state"}, {Item::Text, "slug"}};
constexpr ItemSpec kSearchPlayersItems[] = {{Item::State, "state"}, {Item::Text, "q"}};
constexpr ItemSpec kRevokeSessionItems[] = {{Item::State, "state"}, {Item::Text, "id"}};
// Keys are matched exactly, so they keep the page's camel-case spelling although command names use
// underscores.
constexpr ItemSpec kChangePasswordItems[] = {
    {Item::State, "state"}, {Item::Text, "oldPassword"}, {Item::Text, "newPassword"}};
constexpr ItemSpec kGetClientInfoItems[] = {{Item::State, "state"}};
constexpr ItemSpec kPickInstallDirItems[] = {{Item::State, "state"}};
constexpr ItemSpec kOpenInstallDirItems[] = {{Item::State, "state"}};
// This list and the one for inspect_install_dir have no State item; these commands take just a
// text from the page.
constexpr ItemSpec kAppSetLanguageItems[] = {{Item::Text, "lang"}};
constexpr ItemSpec kInspectInstallDirItems[] = {{Item::Text, "path"}};
// Neither item is a page value: one is the application state, the other the pending update.
constexpr ItemSpec kInstallLauncherUpdateItems[] = {{Item::State, "state"},
                                                    {Item::Pending, "pending"}};

// Ordered by name length, so a look-up compares only names of the right length.
constexpr std::array<CommandInfo, 38> kCommands{{
    {"login", Async, kLoginItems},
    {"logout", Async, kLogoutItems},
    {"get_me", Async, kGetMeItems},
    {"register", Async, kRegisterItems},
    {"mods_list", Async, kModsListItems},
    {"get_medals", Async, kGetMedalsItems},
    {"add_friend", Async, kAddFriendItems},
    {"fetch_news", Async, kFetchNewsItems},
    {"get_friends", Async, kGetFriendsItems},
    {"mod_install", Async, kModInstallItems},
    {"launch_game", Async, kLaunchGameItems},
    {"get_vehicles", Async, kGetVehiclesItems},
    {"report_start", Async, kReportStartItems},
    {"fetch_status", Async, kFetchStatusItems},
    {"measure_ping", Async, kMeasurePingItems},
    {"check_update", Async, kCheckUpdateItems},
    {"start_update", Async, kStartUpdateItems},
    {"pause_update", Async, kPauseUpdateItems},
    {"verify_files", Async, kVerifyFilesItems},
    {"get_settings", Sync, {}},
    {"set_settings", Sync, kSetSettingsItems},
    {"get_app_info", Sync, kGetAppInfoItems},
    {"list_sessions", Async, kListSessionsItems},
    {"remove_friend", Async, kRemoveFriendItems},
    {"resume_update", Async, kResumeUpdateItems},
    {"cancel_update", Async, kCancelUpdateItems},
    {"get_play_time", Sync, {}},
    {"mod_uninstall", Async, kModUninstallItems},
    {"search_players", Async, kSearchPlayersItems},
    {"revoke_session", Async, kRevokeSessionItems},
    {"change_password", Async, kChangePasswordItems},
    {"get_client_info", Sync, kGetClientInfoItems},
    {"pick_install_dir", Async, kPickInstallDirItems},
    {"open_install_dir", Sync, kOpenInstallDirItems},
    {"app_set_language", Sync, kAppSetLanguageItems},
    {"inspect_install_dir", Sync, kInspectInstallDirItems},
    {"check_launcher_update", Async, {}},
    {"install_launcher_update", Async, kInstallLauncherUpdateItems},
}};

// Compares neighbours and lets equal lengths pass, so rows of the same length may stand in any
// order, as logout and get_me do.
constexpr bool sorted_by_length() {
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    if (kCommands[i - 1].name.size() > kCommands[i].name.size()) return false;
  }
  return true;
}

// Guards the early exit in find_command: a six-letter name placed after "register" would never be
// found. It also catches an array size larger than the number of rows, because the unfilled tail
// has empty names and the length would drop from 23 to 0.
static_assert(sorted_by_length());

// Lengths of "login" and "install_launcher_update". As the table is sorted, its first and last
// rows carry the extremes, so the checks below fail when a new command falls outside the range
// that find_command accepts.
constexpr std::size_t kShortest = 5;
constexpr std::size_t kLongest = 23;
static_assert(kCommands.front().name.size() == kShortest);
static_assert(kCommands.back().name.size() == kLongest);

}  // namespace

std::span<const CommandInfo> command_table() { return kCommands; }

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const CommandInfo* find_command(std::string_view name) {
  const std::size_t n = name.size();
  // Also turns away the empty name before the table is touched.
  if (n < kShortest || n > kLongest) return nullptr;
  for (const CommandInfo& c : kCommands) {
    // Every later row is at least this long, so no match can follow. For an unknown six-letter
    // name the loop passes login, compares logout and get_me, and stops at register.
    if (c.name.size() > n) break;
    if (c.name.size() == n && c.name == name) return &c;
  }
  return nullptr;
}

// The parameters come as command, then key, but the text names the key first; all three are string
// views, so a mix-up would still compile. For mod_install, slug and the reason "bad" it gives:
// invalid args `slug` for command `mod_install`: bad.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

}  // namespace krvn::dispatch
