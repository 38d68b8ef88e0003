/*
 * Feeds environment values to the configuration, profile and folder code and compares the results,
 * largely through tables of input and expected output. The configuration tests replace the process
 * environment with a lookup over a map, so they need no real variables. The tests of the fixed
 * profile and of the folders do change real variables, through a TempHome that also gives them a
 * home folder of their own.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "build_config.hpp"
#include "platform/folders.hpp"
#include "testing/temp_home.hpp"

namespace krvn {
namespace {

namespace fs = std::filesystem;

const std::string kDefaultApi = std::string(build::kWebPanel) + "/launcher/api/v1";
const std::string kDefaultCdn = std::string(build::kWebPanel) + "/launcher";
// Both keys have the 64 characters parse_key_list asks for. kKeyB is half upper and half lower
// case, so its expected form shows the first half folded and the second left alone.
const std::string kKeyA(64, 'A');
const std::string kKeyB = std::string(32, 'B') + std::string(32, 'c');
const std::string kKeyALower(64, 'a');
const std::string kKeyBLower = std::string(32, 'b') + std::string(32, 'c');

// Builds a configuration from vars alone. A name missing from the map gives nullopt, an unset
// variable, while an empty string is a variable that is set but empty. The map is moved into the
// lookup, which therefore owns what it reads.
Config config_of(std::map<std::string, std::string> vars) {
  return config_from_env([vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(ConfigTest, EmptyEnvironmentGivesBuiltInConfiguration) {
  Config c = config_of({});
  EXPECT_EQ(c.api_base, kDefaultApi);
  EXPECT_EQ(c.cdn_base, kDefaultCdn);
  EXPECT_EQ(c.game_host, build::kGameHost);
  EXPECT_TRUE(c.game_args.empty());
  EXPECT_EQ(c.discord_app_id, build::kDiscordAppId);
  EXPECT_EQ(c.mods_pubkeys, std::vector<std::string>{std::string(build::kModsPubkey)});
  EXPECT_EQ(c.game_port, 20014);
  EXPECT_FALSE(c.mock);
  EXPECT_FALSE(c.mock_cdn);
}

// A refused value gives the default 20014 and is never clamped: 65535 is kept, 65536 no longer
// fits 16 bits, and the twenty-digit number does not even fit 64. One leading plus and leading
// zeros are accepted and 0 is a valid result, but blanks are not trimmed.
TEST(ConfigTest, GamePort) {
  struct Case {
    std::string value;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{{"+8080", 8080},
                                         {"8080", 8080},
                                         {"0008080", 8080},
                                         {"0", 0},
                                         {"65535", 65535},
                                         {" 8080", 20014},
                                         {"8080 ", 20014},
                                         {"70000", 20014},
                                         {"65536", 20014},
                                         {"99999999999999999999", 20014},
                                         {"-1", 20014},
                                         {"+", 20014},
                                         {"++80", 20014},
                                         {"80a", 20014},
                                         {"  ", 20014}}) {
    EXPECT_EQ(config_of({{"KRVN_GAME_PORT", c.value}}).game_port, c.port) << "'" << c.value << "'";
  }
}

// The value is trimmed and then compared with the exact lower-case words, so " yes " switches on
// while "Yes" and "yes please" do not. Anything unrecognised means off.
TEST(ConfigTest, Switches) {
  struct Case {
    std::string value;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{" yes ", true},
                                         {"\tyes\n", true},
                                         {"1", true},
                                         {"on", true},
                                         {"true", true},
                                         {"Yes", false},
                                         {"TRUE", false},
                                         {"On", false},
                                         {"0", false},
                                         {"no", false},
                                         {"y", false},
                                         {"yes please", false},
                                         {"", false}}) {
    Config api = config_of({{"MOCK_API", c.value}});
    Config cdn = config_of({{"MOCK_CDN", c.value}});
    EXPECT_EQ(api.mock, c.on) << "'" << c.value << "'";
    EXPECT_FALSE(api.mock_cdn);  // MOCK_API does not change the plain MOCK_CDN value
    EXPECT_EQ(cdn.mock_cdn, c.on) << "'" << c.value << "'";
    EXPECT_FALSE(cdn.mock);
  }
}

// All trailing slashes go, not just one: "/x///" becomes "/x". A value that is blank or not valid
// UTF-8, such as the bytes ff fe, counts as unset, and each address then takes its own default.
TEST(ConfigTest, BaseUrls) {
  struct Case {
    std::string value;
    std::string api;
    std::string cdn;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:1/x///", "http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
           {"http://127.0.0.1:1/", "http://127.0.0.1:1", "http://127.0.0.1:1"},
           {"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"},
           // Surrounding blanks are not removed, so the slash before them stays.
           {" http://h/ ", " http://h/ ", " http://h/ "},
           {"  \t", kDefaultApi, kDefaultCdn},
           {"", kDefaultApi, kDefaultCdn},
           {"\xff\xfe", kDefaultApi, kDefaultCdn},
       }) {
    Config config = config_of({{"KRVN_API_BASE", c.value}, {"KRVN_CDN_BASE", c.value}});
    EXPECT_EQ(config.api_base, c.api) << "'" << c.value << "'";
    EXPECT_EQ(config.cdn_base, c.cdn) << "'" << c.value << "'";
  }
}

// The two values are treated differently: the host keeps its surrounding blanks, the id is trimmed
// to "42". A value of blanks alone gives the built-in one for both.
TEST(ConfigTest, HostAndDiscordId) {
  Config c = config_of({{"KRVN_GAME_HOST", " host.test "}, {"KRVN_DISCORD_APP_ID", " 42\t"}});
  EXPECT_EQ(c.game_host, " host.test ");
  EXPECT_EQ(c.discord_app_id, "42");
  Config blank = config_of({{"KRVN_GAME_HOST", " "}, {"KRVN_DISCORD_APP_ID", "\n"}});
  EXPECT_EQ(blank.game_host, build::kGameHost);
  EXPECT_EQ(blank.discord_app_id, build::kDiscordAppId);
}

// White space includes the Unicode kinds: the ideographic, no-break and em spaces split one text
// into four arguments. Quotes have no special meaning, so an argument cannot contain a space.
// Blanks alone give an empty list, not one empty argument.
TEST(ConfigTest, GameArgsSplitAtAnyWhiteSpace) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string value;
    Args args;
  };
  for (const Case& c : std::vector<Case>{
           {"-a  -b\t-c", {"-a", "-b", "-c"}},
           {"  lead trail  ", {"lead", "trail"}},
           {"one\n\r\ntwo", {"one", "two"}},
           {"x\u3000y\u00a0z\u2003w", {"x", "y", "z", "w"}},
           {"\"quoted arg\"", {"\"quoted", "arg\""}},
           {" \t ", {}},
       }) {
    EXPECT_EQ(config_of({{"KRVN_GAME_ARGS", c.value}}).game_args, c.args) << "'" << c.value << "'";
  }
}

// The text is split at commas, each part is trimmed and put in lower case, and parts of any length
// but 64 are dropped, which also removes the empty ones between two commas. Order and duplicates
// are kept.
TEST(ConfigTest, KeyList) {
  using Keys = std::vector<std::string>;
  struct Case {
    std::string text;
    Keys keys;
  };
  for (const Case& c : std::vector<Case>{
           {kKeyA + ", " + kKeyB + ",short", {kKeyALower, kKeyBLower}},
           {" " + kKeyB + "\t,," + kKeyA + " ", {kKeyBLower, kKeyALower}},
           {kKeyA + "," + kKeyA, {kKeyALower, kKeyALower}},
           {std::string(63, 'a'), {}},
           {std::string(65, 'a'), {}},
           // Not examined beyond the length: such a key never verifies anything.
           {std::string(64, 'z'), {std::string(64, 'z')}},
           {"", {}},
       }) {
    EXPECT_EQ(parse_key_list(c.text), c.keys) << "'" << c.text << "'";
  }
}

TEST(ConfigTest, ModsPubkeysHaveNoFallbackOnceSet) {
  EXPECT_EQ(config_of({{"KRVN_MODS_PUBKEY", kKeyA + ", " + kKeyB + ",abc"}}).mods_pubkeys,
            (std::vector<std::string>{kKeyALower, kKeyBLower}));
  // The 63-character key is dropped for its length, and because the variable is set the list stays
  // empty instead of taking the built-in key.
  EXPECT_TRUE(config_of({{"KRVN_MODS_PUBKEY", std::string(63, 'a')}}).mods_pubkeys.empty());
  // Blank counts as unset.
  EXPECT_EQ(config_of({{"KRVN_MODS_PUBKEY", "  "}}).mods_pubkeys,
            std::vector<std::string>{std::string(build::kModsPubkey)});
}

// The choice runs from the variable to the preferred value to the fallback "f", and a blank one is
// passed over at each of the first two steps. The variable must also be valid UTF-8: "\xc3" is a
// lead byte with nothing after it. Blanks only decide whether a value counts; " v " comes back
// untrimmed.
TEST(ConfigTest, EnvOr) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string_view> preferred;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {" v ", "p", " v "},
           {std::nullopt, "p", "p"},
           {"   ", "p", "p"},
           {"\xc3", "p", "p"},
           {std::nullopt, " ", "f"},
           {std::nullopt, std::nullopt, "f"},
           {"", "", "f"},
       }) {
    // Ignores the name asked for, so the "X" below has no influence on the result.
    auto get = [&](std::string_view) { return c.value; };
    EXPECT_EQ(env_or(get, "X", c.preferred, "f"), c.expected) << c.value.value_or("<unset>");
  }
}

// After trimming, a profile has 1 to 16 ASCII letters, digits, hyphens or underscores: the letters
// a to p pass, and adding q makes 17 and is refused. A bad value gives no profile rather than a
// repaired one. The result becomes part of file names, so a dot or slash, as in "../x", must not
// get through.
TEST(ProfileTest, ParseProfile) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> profile;
  };
  for (const Case& c : std::vector<Case>{
           {" dev_1 ", "dev_1"},
           {"Work-2", "Work-2"},
           {"abcdefghijklmnop", "abcdefghijklmnop"},
           {"abcdefghijklmnopq", std::nullopt},
           {"dev 1", std::nullopt},
           {"pr\u00fcfung", std::nullopt},
           {"a.b", std::nullopt},
           {"../x", std::nullopt},
           {"", std::nullopt},
           {"  ", std::nullopt},
           {"\xff", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(parse_profile(c.raw), c.profile) << c.raw.value_or("<unset>");
  }
}

// The profile goes in before the last dot, so "a.b.c" becomes "a.b-work.c". A leading dot counts
// as well, which turns ".env" into "-work.env", and a name without a dot gets the suffix at its
// end.
TEST(ProfileTest, ProfileFileName) {
  struct Case {
    std::string name;
    std::string with_work;
  };
  for (const Case& c : std::vector<Case>{
           {"settings.json", "settings-work.json"},
           {"launcher.log", "launcher-work.log"},
           {"krvn_voice.json", "krvn_voice-work.json"},
           {".env", "-work.env"},
           {"a.b.c", "a.b-work.c"},
           {"session", "session-work"},
       }) {
    EXPECT_EQ(profile_file_name(c.name, std::string("work")), c.with_work);
    EXPECT_EQ(profile_file_name(c.name, std::nullopt), c.name);
  }
}

TEST(ProfileTest, CurrentProfileIsFixedAfterFirstUse) {
  testing::TempHome home;
  // An earlier test in the same process may already have fixed the profile, so whatever comes back
  // here is the reference. Expecting a particular value would make the result depend on the order
  // of the tests.
  std::optional<std::string> first = current_profile();
  home.set_env("KRVN_PROFILE", first ? "other" : "changed");
  EXPECT_EQ(current_profile(), first);
  EXPECT_EQ(profile_file_name("settings.json"), profile_file_name("settings.json", first));
}

TEST(FoldersTest, XdgVariablesThatAreEmptyOrRelativeAreIgnored) {
  testing::TempHome home;
  const fs::path h = home.path() / "home";
  struct Case {
    std::optional<std::string> value;
    fs::path data;
    fs::path config;
  };
  // Both variables get the same value, so an absolute path serves for data and configuration
  // alike, and the two folders differ only when the defaults under the home folder apply.
  for (const Case& c : std::vector<Case>{
           {"/abs/x", "/abs/x", "/abs/x"},
           {std::nullopt, h / ".local/share", h / ".config"},
           {"", h / ".local/share", h / ".config"},
           {"relative/x", h / ".local/share", h / ".config"},
       }) {
    home.set_env("XDG_DATA_HOME", c.value);
    home.set_env("XDG_CONFIG_HOME", c.value);
    EXPECT_EQ(platform::local_app_data(), c.data) << c.value.value_or("<unset>");
    EXPECT_EQ(platform::roaming_app_data(), c.config) << c.value.value_or("<unset>");
  }
  EXPECT_EQ(platform::profile_dir(), h);
  EXPECT_EQ(platform::temp_dir(), home.path() / "tmp");
  // TMPDIR is what led to the folder inside the temporary home; without it the answer is /tmp.
  home.set_env("TMPDIR", std::nullopt);
  EXPECT_EQ(platform::temp_dir(), fs::path("/tmp"));
  auto exe = platform::executable_dir();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::is_directory(*exe));
}

TEST(AppDataDirTest, CreatesTheFolderWithParents) {
  testing::TempHome home;
  const fs::path expected = home.path() / "home/.config" / build::kAppId;
  // The parent must be missing too, or the test would not show that app_data_dir creates the
  // folders above its own.
  ASSERT_FALSE(fs::exists(home.path() / "home/.config"));
  auto dir = app_data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // The folder now exists, which must count as success and give the same path.
  auto again = app_data_dir();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, expected);
}

TEST(AppDataDirTest, ReportsTheSystemErrorWhenCreationFails) {
  testing::TempHome home;
  // A regular file where the folder's parent should be.
  fs::create_directories(home.path() / "home");
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // app_data_dir runs.
  std::ofstream(home.path() / "home/.config") << "not a folder";
  auto dir = app_data_dir();
  ASSERT_FALSE(dir.has_value());
  // Error 20 is ENOTDIR on Linux: the path leads through a regular file. Only the number is
  // searched for, which leaves the rest of the message free to change.
  EXPECT_NE(dir.error().find("(os error 20)"), std::string::npos) << dir.error();
}

}  // namespace
}  // namespace krvn
