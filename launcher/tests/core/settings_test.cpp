/*
 * Checks how launcher settings are read, normalised, saved and turned into a download rate, and
 * how the default install folder is picked. Settings tests run in a fixture that holds a temporary
 * home and a log capture: a test puts JSON into a store or straight into the store file, loads it,
 * then compares the record with the defaults plus a small change. The captured log tells a silent
 * correction apart from a fall back to defaults. Folder tests replace the system lookups with
 * switchable ones and build up files on disk step by step, so their order matters.
 */
#include "core/settings.hpp"

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "logging/log_capture.hpp"
#include "shell/store.hpp"
#include "testing/temp_home.hpp"

namespace krvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only the opening of the message; the text that follows the parenthesis varies with the input, so
// it is not compared.
constexpr std::string_view kCorruptWarning = "settings.json is corrupted (";

// An output stream does not create missing folders and would fail silently, so the parents come
// first. The stream is a temporary, so the file is written and closed when the statement ends.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Expected records start from the defaults, so a case names only the fields that differ and still
// compares the whole record.
Settings with(const std::function<void(Settings&)>& change) {
  Settings settings = Settings::defaults();
  change(settings);
  return settings;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<shell::Store> open_store() {
    auto store = shell::Store::open(home_.path() / "data", "settings.json");
    EXPECT_TRUE(store.has_value());
    return *store;
  }

  // Builds the path from the same folder and profile name that load_settings ends up using, so a
  // test can plant or inspect the real file. Several tests write to it without creating its
  // folder, so they rely on the folder being there once this returns.
  fs::path settings_file() {
    auto folder = app_data_dir();
    EXPECT_TRUE(folder.has_value());
    return *folder / profile_file_name("settings.json");
  }

  // Looks through everything captured since the last clear. Level, target, start and end of the
  // message must all match; the detail in the middle is free.
  bool warned() const {
    for (const auto& event : capture_.events()) {
      if (event.level == logging::Level::Warn && event.target == "krvn_launcher_lib::settings" &&
          event.message.starts_with(kCorruptWarning) && event.message.ends_with("using defaults")) {
        return true;
      }
    }
    return false;
  }

  krvn::testing::TempHome home_;
  logging::CaptureForTest capture_{"warn"};
};

TEST_F(SettingsStoreTest, DefaultsAreTheDocumentedValues) {
  const Settings settings = Settings::defaults();
  EXPECT_EQ(settings.install_dir, default_install_dir().string());
  EXPECT_EQ(settings.language, "auto");
  EXPECT_EQ(settings.download_limit_kbps, 0u);
  EXPECT_EQ(settings.download_threads, 4);
  EXPECT_TRUE(settings.minimize_on_launch);
  EXPECT_EQ(settings.api_base_override, "");
  EXPECT_EQ(settings.game_language, "");
  EXPECT_TRUE(settings.report_game_errors);
  EXPECT_FALSE(settings.use_relay);
  EXPECT_FALSE(settings.vulkan_dxvk);
  EXPECT_TRUE(settings.discord_presence);
  // The defaults must be a fixed point of normalize, or an untouched record would change just by
  // being loaded.
  EXPECT_EQ(settings.normalize(), settings);
}

struct ReadCase {
  const char* label;
  const char* stored;                       // JSON text under the key
  std::function<void(Settings&)> expected;  // applied to the defaults
  bool corrupt = false;                     // whole record default, with the warning
};

// Two outcomes are kept apart. A value of the right type but outside the accepted range is
// corrected alone and silently: 0 threads becomes 1, 12 and 255 become 8. A value that does not
// fit the field's type, such as 300 or "4", discards the whole record, which is why a valid "ru"
// beside it is lost too. For the API base, outer spaces go first and trailing slashes second, in
// one pass, so "/ /" leaves "/ ".
TEST_F(SettingsStoreTest, StoredValueIsReadStrictlyAndNormalised) {
  auto same = [](Settings&) {};
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", same},
      {"zero threads", R"({"download_threads": 0})", [](Settings& s) { s.download_threads = 1; }},
      {"twelve threads", R"({"download_threads": 12})",
       [](Settings& s) { s.download_threads = 8; }},
      {"255 threads", R"({"download_threads": 255})", [](Settings& s) { s.download_threads = 8; }},
      {"300 threads", R"({"download_threads": 300, "language": "ru"})", same, true},
      {"threads as text", R"({"download_threads": "4", "language": "ru"})", same, true},
      {"threads fraction", R"({"download_threads": 2.5})", same, true},
      {"largest limit", R"({"download_limit_kbps": 18446744073709551615})",
       [](Settings& s) { s.download_limit_kbps = std::numeric_limits<std::uint64_t>::max(); }},
      {"negative limit", R"({"download_limit_kbps": -1})", same, true},
      {"null limit", R"({"download_limit_kbps": null})", same, true},
      {"language kept", R"({"language": "uk"})", [](Settings& s) { s.language = "uk"; }},
      {"language in capitals", R"({"language": "RU"})", same},
      {"language with space", R"({"language": " ru"})", same},
      {"unknown language", R"({"language": "de"})", same},
      {"game language trimmed and lowered", R"({"game_language": "  DE \t"})",
       [](Settings& s) { s.game_language = "de"; }},
      {"three-letter game language", R"({"game_language": "fil"})",
       [](Settings& s) { s.game_language = "fil"; }},
      {"game language with hyphen", R"({"game_language": "pt-br"})", same},
      {"single letter", R"({"game_language": "e"})", same},
      {"accented letter", R"({"game_language": "És"})", same},
      {"api base spaces and slashes", R"({"api_base_override": "  https://api.test//  "})",
       [](Settings& s) { s.api_base_override = "https://api.test"; }},
      {"api base slash space slash", R"({"api_base_override": "https://api.test/ /"})",
       [](Settings& s) { s.api_base_override = "https://api.test/ "; }},
      {"install dir trimmed", R"({"install_dir": " \u00a0/games/wot "})",
       [](Settings& s) { s.install_dir = "/games/wot"; }},
      {"blank install dir", R"({"install_dir": "   "})", same},
      {"relay as text", R"({"use_relay": "true", "language": "ru"})", same, true},
      {"switches", R"({"use_relay": true, "vulkan_dxvk": true, "minimize_on_launch": false})",
       [](Settings& s) {
         s.use_relay = true;
         s.vulkan_dxvk = true;
         s.minimize_on_launch = false;
       }},
      {"other member ignored", R"({"Language": "ru", "theme": [1], "language": "pl"})",
       [](Settings& s) { s.language = "pl"; }},
      {"null", "null", same, true},
      {"string", R"("settings")", same, true},
      {"number", "4", same, true},
      {"array of two", R"(["/games", "ru"])",
       [](Settings& s) {
         // A short array fills fields from the front and leaves the rest at their defaults.
         s.install_dir = "/games";
         s.language = "ru";
       }},
      {"array of eleven, every field by position",
       R"(["/g", "uk", 256, 2, false, "https://api.test", "de", false, true, true, false])",
       [](Settings& s) {
         // Designated initialisers must follow declaration order, so this list also shows which
         // array position feeds which field. An array with one element more is rejected as a
         // whole.
         s = Settings{.install_dir = "/g",
                      .language = "uk",
                      .download_limit_kbps = 256,
                      .download_threads = 2,
                      .minimize_on_launch = false,
                      .api_base_override = "https://api.test",
                      .game_language = "de",
                      .report_game_errors = false,
                      .use_relay = true,
                      .vulkan_dxvk = true,
                      .discord_presence = false};
       }},
      {"array of twelve", R"(["/g", "ru", 0, 4, true, "", "", true, false, false, true, true])",
       same, true},
  };
  auto store = open_store();
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one capture, so a warning left from an earlier case would make the next one
    // look corrupt.
    capture_.clear();
    store->set("settings", Json::parse(c.stored));
    EXPECT_EQ(load_settings_from(*store), with(c.expected));
    EXPECT_EQ(warned(), c.corrupt);
  }
}

TEST_F(SettingsStoreTest, MissingStoreFileGivesDefaultsAndWritesNothing) {
  const fs::path file = settings_file();
  auto loaded = load_settings();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, Settings::defaults());
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(warned());
}

TEST_F(SettingsStoreTest, ReadingLeavesABadValueInTheStore) {
  const fs::path file = settings_file();
  std::ofstream(file) << R"({"settings": {"use_relay": "yes"}, "client_id": "c1"})";
  auto loaded = load_settings();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, Settings::defaults());
  EXPECT_TRUE(warned());
  auto store = open_settings_store();
  ASSERT_TRUE(store.has_value());
  // The fallback happens in memory only: the store still holds the rejected value after the load.
  EXPECT_EQ((*store)->get("settings"), (Json{{"use_relay", "yes"}}));
}

// Here the file itself does not parse, unlike a bad record inside valid JSON. It is moved to a
// sibling name and the load still succeeds with defaults.
TEST_F(SettingsStoreTest, TornStoreFileIsSetAsideAndDoesNotBlockStart) {
  const fs::path file = settings_file();
  std::ofstream(file) << R"({"settings": {"language": "r)";
  auto loaded = load_settings();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, Settings::defaults());
  fs::path aside = file;
  // Appends to the file name itself; the slash operator would name a child of the file instead.
  aside += ".corrupt";
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(capture_.contains(aside.string()));
}

// A store that exists but cannot be read is reported to the caller, whereas a missing or torn one
// yields defaults.
TEST_F(SettingsStoreTest, UnreadableStoreFileIsAnIoError) {
  fs::create_directories(settings_file());  // a folder in the file's place
  auto loaded = load_settings();
  ASSERT_FALSE(loaded.has_value());
  ASSERT_EQ(loaded.error().kind(), AppError::Kind::Io);
  EXPECT_THAT(loaded.error().display(), StartsWith("io error: store: "));
}

// The file starts with a foreign key to show that saving merges into the store. The record's
// values are already in normal form, so the load returns them unchanged.
TEST_F(SettingsStoreTest, SavedRecordIsWhatTheNextReaderGetsAndOtherKeysStay) {
  std::ofstream(settings_file()) << R"({"client_id": "c1"})";
  const Settings record = with([](Settings& s) {
    s.install_dir = "/games/wot";
    s.language = "pl";
    s.download_limit_kbps = 512;
    s.download_threads = 2;
    s.game_language = "de";
    s.vulkan_dxvk = true;
  });
  ASSERT_TRUE(save_settings(record).has_value());
  auto loaded = load_settings();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, record);

  std::ifstream in(settings_file());
  const Json file = Json::parse(in);
  // All fields are written, including those still at their defaults; the record above changes only
  // six.
  EXPECT_EQ(file["settings"].size(), 11u);
  EXPECT_EQ(file["settings"]["download_limit_kbps"], 512);
  EXPECT_EQ(file["client_id"], "c1");
}

// The rate is the limit times 1024. The largest limit that fits is kMax / 1024, or 2^54 - 1,
// giving 2^64 - 1024. One more would reach 2^64 and wrap to 0, which is the value for a limit of
// 0, so the result is held at kMax.
TEST(DownloadLimitTest, RateSaturatesInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0}, {1, 1024}, {kMax / 1024, kMax / 1024 * 1024}, {kMax / 1024 + 1, kMax}, {kMax, kMax},
  };
  for (const auto& [kbps, bytes] : cases) {
    Settings settings;
    settings.download_limit_kbps = kbps;
    EXPECT_EQ(download_limit_bytes_per_sec(settings), bytes) << kbps;
  }
}

class DefaultInstallDirTest : public ::testing::Test {
 protected:
  // A false flag makes that lookup yield nothing, as if the system had no such folder. A true flag
  // returns the path without creating it on disk.
  FolderLookups lookups(bool local, bool profile, bool exe) const {
    auto give = [](bool ok, fs::path path) -> std::function<std::optional<fs::path>()> {
      return [ok, path] { return ok ? std::optional<fs::path>(path) : std::nullopt; };
    };
    return {give(local, local_), give(profile, profile_), give(exe, exe_)};
  }

  krvn::testing::TempHome home_;
  // Members are initialised in declaration order, so home_ must stay above these paths and exe_
  // above bootstrap_.
  const fs::path local_ = home_.path() / "local";
  const fs::path profile_ = home_.path() / "profile";
  const fs::path exe_ = home_.path() / "app";
  const fs::path bootstrap_ = exe_ / "krvn-bootstrap";
};

TEST_F(DefaultInstallDirTest, PerUserFolderFallsBackToProfileThenCurrent) {
  EXPECT_EQ(default_install_dir(lookups(true, true, false)), local_ / "Korvane" / "client");
  EXPECT_EQ(default_install_dir(lookups(false, true, false)), profile_ / "Korvane" / "client");
  EXPECT_EQ(default_install_dir(lookups(false, false, false)),
            fs::path(".") / "Korvane" / "client");
  // No bootstrap beside the executable: the per-user folder.
  EXPECT_EQ(default_install_dir(lookups(true, true, true)), local_ / "Korvane" / "client");
  // Working out the default must leave the disk untouched.
  EXPECT_FALSE(fs::exists(local_));
}

// With a bootstrap present the client goes beside the launcher, unless the per-user folder already
// holds one. Either marker file is enough, and each step builds on what the previous ones left on
// disk.
TEST_F(DefaultInstallDirTest, BootstrapBesideLauncherKeepsClientInItsFolder) {
  const fs::path per_user = local_ / "Korvane" / "client";
  touch(bootstrap_);
  EXPECT_EQ(default_install_dir(lookups(true, true, true)), exe_ / "client");

  // A folder named like a client file is no client.
  fs::create_directories(per_user / "installed.json");
  EXPECT_EQ(default_install_dir(lookups(true, true, true)), exe_ / "client");

  touch(per_user / "WorldOfTanks.exe");
  EXPECT_EQ(default_install_dir(lookups(true, true, true)), per_user);
  // Clears both the executable and the folder called installed.json. Otherwise the executable
  // would satisfy the next check, and the folder would stop a file of that name from being
  // created.
  fs::remove_all(per_user);

  // The content is not valid JSON, so the choice rests on the file being there, not on what it
  // says.
  touch(per_user / "installed.json");
  EXPECT_EQ(default_install_dir(lookups(true, true, true)), per_user);
}

// A folder with the bootstrap's name does not count, so the per-user folder is chosen as if
// nothing were there.
TEST_F(DefaultInstallDirTest, BootstrapMustBeAFile) {
  fs::create_directories(bootstrap_);
  EXPECT_EQ(default_install_dir(lookups(true, true, true)), local_ / "Korvane" / "client");
}

}  // namespace
}  // namespace krvn
