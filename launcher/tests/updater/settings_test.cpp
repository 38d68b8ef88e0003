/*
 * Checks when a change of language, optional overlays or install folder is accepted, refused or
 * deferred, depending on the update state and on whether the process scan finds a game. Each test
 * uses installed() to put a small client on disk and a matching record in the updater, then calls
 * the setters inside with_shared, which holds the lock for them. apply_settings and update_status
 * are called outside that lock. The assertions read the same record the setters change, so tests
 * that loop over cases put back the fields an earlier case may have left changed.
 */
#include <gtest/gtest.h>

#include "logging/log_capture.hpp"
#include "updater/settings_change.hpp"
#include "updater/status.hpp"
#include "updater_fixture.hpp"

namespace krvn::updater_test {
namespace {

using updater::set_game_language;
using updater::set_install_dir;
using updater::set_optional_overlays;

// Disk, index and manifest agree on "base", so a language or overlay switch has only the overlay's
// own files to fetch. The setup leaves game_language, optional_overlays and deferred_overlays
// alone; tests that depend on them set them afterwards.
class SettingsOnUpdater : public UpdaterTest {
 protected:
  // An installed client at version "1" with English files; a manifest offering ru and dxvk.
  void installed(Kind kind) {
    api::Manifest manifest;
    manifest.version = "1";
    manifest.files = {manifest_file("base", "b")};
    api::Overlay en, ru, dxvk;
    en.id = "lang.en";
    en.group = "lang";
    en.is_default = true;
    ru.id = "lang.ru";
    ru.group = "lang";
    ru.files = {manifest_file("ru.mo", "r")};
    dxvk.id = "dxvk";
    dxvk.files = {manifest_file("d3d11.dll", "d")};
    manifest.overlays = {en, ru, dxvk};
    write("base", "b");
    with_shared([&](updater::UpdaterShared& s) {
      s.index.version = "1";
      s.index.overlays = {"lang.en"};
      s.index.files["base"] = {1, manifest.files[0].sha256};
      s.manifest = manifest;
      s.selected_overlays = {"lang.en"};
      // Assigned directly and not through set_update_state, so the setup sends no state event and
      // writes no log line.
      s.state = UpdateState::of(kind);
    });
  }
  // Folds the three possible results into one string, so a table row can name an error code,
  // "switched" (true) or "unchanged" (false) in the same column.
  std::string outcome(const Result<bool>& r) {
    if (!r) return r.error().display();
    return *r ? "switched" : "unchanged";
  }
};

TEST_F(SettingsOnUpdater, RefusalMatrix) {
  struct Case {
    const char* name;
    Kind state;
    bool game;
    std::string language;             // empty: leave
    std::vector<std::string> optional;  // applied after the language
    std::string language_outcome;
    std::string overlay_outcome;
  };
  // An empty language or an empty overlay_outcome skips that setter. An empty optional list is
  // still a request: "idle switch" asks for {} and gets "unchanged". The row "same language needs
  // nothing" shows that asking for the value in force succeeds even while downloading with a game
  // running, where a real change is refused.
  const Case cases[] = {
      {"idle switch", Kind::Ready, false, "ru", {}, "switched", "unchanged"},
      {"language while downloading", Kind::Downloading, false, "ru", {}, "game_language_busy", ""},
      {"language while the game runs", Kind::Ready, true, "ru", {}, "game_running", ""},
      {"same language needs nothing", Kind::Downloading, true, "en", {}, "unchanged", "unchanged"},
      {"overlay while verifying", Kind::Verifying, false, "", {"dxvk"}, "", "overlay_busy"},
      {"overlay while the game runs", Kind::Ready, true, "", {"dxvk"}, "", "game_running"},
      {"overlay while Running", Kind::Running, false, "", {"dxvk"}, "", "game_running"},
      {"overlay idle", Kind::UpdateAvailable, false, "", {"dxvk"}, "", "switched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed(c.state);
    // One process id stands for a running game, an empty list for none.
    hooks->find_running_game = [&](const std::filesystem::path&) {
      return c.game ? std::vector<std::uint32_t>{7} : std::vector<std::uint32_t>{};
    };
    with_shared([&](updater::UpdaterShared& s) {
      s.game_language = "en";
      s.optional_overlays = {};
      // An overlay change refused because of a running game stays behind as a deferred one, so
      // without this reset it would carry over into the next row.
      s.deferred_overlays.reset();
      if (!c.language.empty()) {
        EXPECT_EQ(outcome(set_game_language(up, s, c.language)), c.language_outcome);
      }
      if (!c.overlay_outcome.empty()) {
        EXPECT_EQ(outcome(set_optional_overlays(up, s, c.optional)), c.overlay_outcome);
      }
    });
  }
}

TEST_F(SettingsOnUpdater, SwitchPlansThePendingFilesAndKeepsPaused) {
  installed(Kind::Paused);
  with_shared([&](updater::UpdaterShared& s) {
    s.game_language = "en";
    ASSERT_EQ(outcome(set_game_language(up, s, "ru")), "switched");
    // Only "ru.mo" is missing, since "base" already matches the index. A failed ASSERT leaves just
    // the lambda, but that is enough to keep the next line from reading pending[0] of an empty
    // list.
    ASSERT_EQ(s.pending.size(), 1u);
    EXPECT_EQ(s.pending[0].path, "ru.mo");
    EXPECT_EQ(s.selected_overlays, std::vector<std::string>{"lang.ru"});
  });
  EXPECT_EQ(state(), UpdateState::of(Kind::Paused));
  installed(Kind::Ready);
  with_shared([&](updater::UpdaterShared& s) {
    s.game_language = "en";
    ASSERT_EQ(outcome(set_game_language(up, s, "ru")), "switched");
  });
  // From Ready the switch offers an update to "1", the version already installed: pending overlay
  // files make an update available even when the version stays the same. Paused, above, is kept
  // instead.
  EXPECT_EQ(state(), UpdateState::available("1"));
}

// Each switch's pending list is a new one, which may take the storage a list before it had:
// the status answer's pending size follows the list in force, not the place it lives in.
TEST_F(SettingsOnUpdater, PendingSizeFollowsEverySwitch) {
  installed(Kind::Ready);
  // One file per language, each of its own size.
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"ru", "r"}, {"de", "ddddd"}, {"fr", "fff"}, {"pl", "pppppppp"}};
  with_shared([&](updater::UpdaterShared& s) {
    for (const auto& [code, bytes] : languages) {
      // installed() has already put lang.ru into the manifest; adding it again would give two
      // overlays with the same id.
      if (code == "ru") continue;
      api::Overlay overlay;
      overlay.id = "lang." + code;
      overlay.group = "lang";
      overlay.files = {manifest_file(code + ".mo", bytes)};
      s.manifest->overlays.push_back(overlay);
    }
    s.game_language = "en";
  });
  for (int round = 0; round < 40; ++round) {
    // Every four rounds visit all four languages, and each block starts one place further on:
    // rounds 0 to 3 give the indexes 0, 3, 2, 1 and rounds 4 to 7 give 1, 0, 3, 2. So the order of
    // the list sizes keeps shifting.
    const auto& [code, bytes] = languages[static_cast<std::size_t>(round * 7 + round / 4) % languages.size()];
    with_shared([&](updater::UpdaterShared& s) {
      // The last round of a block and the first of the next pick the same language, as rounds 3
      // and 4 both pick "de". Setting it again would answer "unchanged" and fail the assertion.
      if (s.game_language != code) {
        ASSERT_EQ(outcome(set_game_language(up, s, code)), "switched");
      }
    });
    // An answer after only some of the switches, so that a list may come back into the storage
    // of one the last answer summed.
    if (round % 3 == 0) continue;
    auto status = updater::update_status(*up.shared);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->pending_files, 1u) << code;
    // Round 1 picks "pl", so the sum must be 8; round 2 picks "fr" and must give 3. A sum
    // remembered from an earlier list would show up here as the wrong number.
    EXPECT_EQ(status->pending_size, bytes.size()) << code << ", round " << round;
  }
}

TEST_F(SettingsOnUpdater, DeferredOverlaysAndTheirCancellation) {
  installed(Kind::Ready);
  hooks->find_running_game = [](const std::filesystem::path&) {
    return std::vector<std::uint32_t>{7};
  };
  logging::CaptureForTest capture;
  with_shared([&](updater::UpdaterShared& s) {
    EXPECT_EQ(outcome(set_optional_overlays(up, s, {"dxvk"})), "game_running");
    // The refusal still keeps the wish: the list is remembered for when the game has exited.
    EXPECT_EQ(s.deferred_overlays, std::optional<std::vector<std::string>>({"dxvk"}));
    // The empty list is the one already in force, so nothing switches, but asking for it drops the
    // deferred change.
    EXPECT_EQ(outcome(set_optional_overlays(up, s, {})), "unchanged");
    EXPECT_FALSE(s.deferred_overlays.has_value());
  });
  EXPECT_TRUE(capture.contains("optional overlays: [\"dxvk\"] deferred until the game exits"));
  EXPECT_TRUE(capture.contains("optional overlays: deferred change cancelled, staying with []"));
}

// A refused language or overlay list leaves the rest of the record to save, with what the
// updater keeps in force in its place: the language it runs, the overlays deferred or in force.
TEST_F(SettingsOnUpdater, RefusalNamesWhatStaysInForce) {
  struct Case {
    const char* name;
    Kind state;
    bool game;
    std::string language;
    std::vector<std::string> optional;
    std::string refusal;  // empty: none
    std::vector<std::string> kept_overlays;
  };
  // The kept overlays tell the two kinds of refusal apart. With a game running, {"dxvk"} is
  // deferred and is therefore what the record keeps; while verifying or downloading nothing is
  // deferred, and the list in force, {}, stays.
  const Case cases[] = {
      {"nothing to change", Kind::Downloading, true, "en", {}, "", {}},
      {"language while downloading", Kind::Downloading, false, "ru", {"dxvk"},
       "game_language_busy", {}},
      {"language while the game runs", Kind::Ready, true, "ru", {}, "game_running", {}},
      {"overlay while verifying", Kind::Verifying, false, "en", {"dxvk"}, "overlay_busy", {}},
      {"overlay deferred while the game runs", Kind::Ready, true, "en", {"dxvk"}, "game_running",
       {"dxvk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed(c.state);
    hooks->find_running_game = [&](const std::filesystem::path&) {
      return c.game ? std::vector<std::uint32_t>{7} : std::vector<std::uint32_t>{};
    };
    with_shared([&](updater::UpdaterShared& s) {
      s.game_language = "en";
      s.optional_overlays = {};
      s.deferred_overlays.reset();
    });
    Settings record;
    // The folder is the current one, so it asks for no move; a different folder would be an error
    // of its own while downloading.
    record.install_dir = install_dir.string();
    record.game_language = c.language;
    auto applied = updater::apply_settings(up, record, c.optional);
    // A refused language or overlay list is not an error of the call: the result has a value, and
    // the refusal is reported inside it.
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    if (c.refusal.empty()) {
      EXPECT_FALSE(applied->refusal);
      EXPECT_FALSE(applied->kept);
      continue;
    }
    ASSERT_TRUE(applied->refusal);
    EXPECT_EQ(applied->refusal->display(), c.refusal);
    ASSERT_TRUE(applied->kept);
    EXPECT_EQ(applied->kept->game_language, "en");
    EXPECT_EQ(applied->kept->overlays, c.kept_overlays);
  }
}

TEST_F(SettingsOnUpdater, InstallFolderMovesOnlyWhenIdle) {
  installed(Kind::Downloading);
  with_shared([&](updater::UpdaterShared& s) {
    auto moved = set_install_dir(up, s, home.path() / "elsewhere");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().display(), "invalid state: cannot change install dir while busy");
    // The same folder written differently is no change.
    EXPECT_TRUE(set_install_dir(up, s, install_dir / "." / "").has_value());
    s.state = UpdateState::of(Kind::Paused);
    EXPECT_TRUE(set_install_dir(up, s, home.path() / "elsewhere").has_value());
    // The manifest and the pending list go with the old folder, and as the new one holds no client
    // the state becomes NotInstalled, not Paused.
    EXPECT_FALSE(s.manifest.has_value());
    EXPECT_TRUE(s.pending.empty());
  });
  EXPECT_EQ(state(), UpdateState::of(Kind::NotInstalled));
}

}  // namespace
}  // namespace krvn::updater_test
