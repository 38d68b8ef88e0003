/*
 * Drives the mod commands through a headless app against a local catalog server and a real folder
 * tree, and checks what remains on disk, in the saved index and in the answers. The cases show one
 * path through an install: checks on the running game, the updater, the signature and the paths
 * come first, then files are downloaded under staging names, the player's files move to a backup,
 * and the new files and the index entry take their place. An uninstall follows the index back and
 * needs no catalog. The refusals assert that nothing was fetched or changed, so the order of these
 * steps is part of what is tested.
 */
#include <gtest/gtest.h>

#include <functional>

#include "launcher/tests/mods/commands_fixture.hpp"
#include "logging/log_capture.hpp"
#include "updater/index.hpp"

namespace krvn::mods::test {
namespace {

// Ends with a slash, since the cases join it to file names as plain text.
const std::string kDir = "res_mods/0.9.7/";

TEST_F(ModsCommands, InstallUpdateRepairAndUninstallWithRestore) {
  const std::string user = kDir + "gui/user.xml";
  const std::string kept = kDir + "gui/kept.xml";
  // Only user.xml exists before the install. The mod ships both files, so one replaces something
  // of the player's and needs a backup, while the other does not.
  write(game_ / user, "the player's own file");
  const CatalogFile u1 = served(user, "mod's user.xml");
  const CatalogFile k1 = served(kept, "kept v1");
  publish({signed_by(signer_, mod_of("hud", "1", {u1, k1}))});
  start();
  logging::CaptureForTest capture;

  auto installed = call("mod_install", "hud");
  ASSERT_TRUE(installed) << installed.error().dump();
  EXPECT_EQ(read(game_ / user), "mod's user.xml");
  EXPECT_EQ(read(game_ / kMods() / "hud" / user), "the player's own file");
  const std::uint64_t total = u1.size + k1.size;
  // Progress is reported after each file with the bytes done so far. The contents are 14 and 7
  // bytes long, so the events are 14 of 21 and then 21 of 21.
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            fmt::format(R"({{"slug":"hud","done":{},"total":{}}})", u1.size, total),
                            fmt::format(R"({{"slug":"hud","done":{},"total":{}}})", total, total)}));
  // The install answers with the refreshed mod list, so the page needs no second call to show the
  // new state.
  const auto& entry = (*installed)["mods"].at(0);
  EXPECT_EQ(entry["installed_version"], "1");
  EXPECT_EQ(entry["verified"], true);
  EXPECT_EQ(entry["damaged_files"], 0);
  EXPECT_TRUE(capture.contains("mod installed"));
  // The staging name is the target path plus .krvnmod, and a finished install leaves none behind.
  EXPECT_FALSE(fs::exists(game_ / (kept + ".krvnmod")));
  InstalledState index = load_installed_mods(game_);
  // Only the path that replaced a player's file is recorded. The uninstall relies on this list to
  // know what to put back.
  EXPECT_EQ(index.mods.at("hud").backups, std::vector<std::string>{user});
  EXPECT_GT(index.mods.at("hud").installed_at, 0u);

  // Version 2 drops user.xml, changes kept.xml and adds a file two folders deep.
  const std::string added = kDir + "deep/er/new.xml";
  const CatalogFile k2 = served(kept, "kept v2");
  const CatalogFile a2 = served(added, "added");
  publish({signed_by(signer_, mod_of("hud", "2", {k2, a2}))});
  ASSERT_TRUE(call("mod_install", "hud"));
  EXPECT_FALSE(fs::exists(game_ / user));  // the mod's copy is gone; the backup waits
  EXPECT_EQ(read(game_ / kept), "kept v2");
  EXPECT_EQ(read(game_ / added), "added");
  index = load_installed_mods(game_);
  EXPECT_EQ(index.mods.at("hud").version, "2");
  // The backup entry has to survive an update that no longer ships the file; without it the later
  // uninstall could not return the player's copy.
  EXPECT_EQ(index.mods.at("hud").backups, std::vector<std::string>{user});

  // Repair: only the missing file is fetched again, nothing is backed up.
  fs::remove(game_ / added);
  const std::size_t before = file_requests();
  ASSERT_TRUE(call("mod_install", "hud"));
  // One request more: the intact kept.xml is recognised on disk and is not downloaded again.
  EXPECT_EQ(file_requests(), before + 1);
  EXPECT_EQ(read(game_ / added), "added");
  EXPECT_EQ(load_installed_mods(game_).mods.at("hud").backups, std::vector<std::string>{user});

  auto removed = call("mod_uninstall", "hud");
  ASSERT_TRUE(removed) << removed.error().dump();
  // The backup made under version 1 comes back, although version 2 was the one removed.
  EXPECT_EQ(read(game_ / user), "the player's own file");
  EXPECT_FALSE(fs::exists(game_ / kept));
  // Both folders made for new.xml are removed once they are empty. The version folder stays; it
  // still holds the restored gui/user.xml.
  EXPECT_FALSE(fs::exists(game_ / kDir / "deep"));
  EXPECT_TRUE(fs::is_directory(game_ / "res_mods" / "0.9.7"));
  EXPECT_FALSE(fs::exists(game_ / kMods() / "hud"));
  // Removing the last mod leaves an index with an empty object, not a missing file.
  EXPECT_EQ(read(game_ / "krvn_mods.json"), "{\n  \"mods\": {}\n}");
  // The mod is still in the catalog, so it stays in the list, with null as the sign that it is not
  // installed.
  EXPECT_EQ((*removed)["mods"].at(0)["installed_version"], nullptr);
  EXPECT_TRUE(capture.contains("mod removed"));
}

TEST_F(ModsCommands, FilesAlreadyInPlaceAreNeitherFetchedNorReported) {
  const CatalogFile a = served(kDir + "a.xml", "aaa");
  // The file already has the catalog's content, so the install only has to record it. That also
  // means no backup is made and the uninstall later deletes this copy.
  write(game_ / a.path, "aaa");
  publish({signed_by(signer_, mod_of("m", "1", {a}))});
  start();
  ASSERT_TRUE(call("mod_install", "m"));
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_TRUE(progress().empty());
  ASSERT_TRUE(call("mod_uninstall", "m"));
  EXPECT_FALSE(fs::exists(game_ / a.path));  // recorded, so removed with the mod
}

TEST_F(ModsCommands, RefusesWhileTheGameRunsOrTheClientUpdates) {
  publish({signed_by(signer_, mod_of("m", "1", {served(kDir + "a.xml", "a")}))});
  {
    // The program runs until the end of this block, so the second half of the case meets the
    // updater's state and not the running game.
    RunningGame game(game_ / "Korvane.exe");
    start();
    for (const char* command : {"mod_install", "mod_uninstall"}) {
      EXPECT_EQ(code_of(call(command, "m")), "game_running") << command;
    }
    // The refusal comes before the catalog is requested, so no work is started that would have to
    // be thrown away.
    EXPECT_TRUE(server_.requests_to("/api/mods").empty());
    // Listing is still allowed while the game runs. The answer carries a flag, so the page can
    // show why the other commands refuse.
    auto listed = call("mods_list");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["game_running"], true);
  }
  // The first app ends before a second one starts over the same folder and server, this time with
  // the updater busy.
  app_.reset();
  start(Kind::Downloading);
  EXPECT_EQ(code_of(call("mod_install", "m")), "update_busy");
  EXPECT_EQ(code_of(call("mod_uninstall", "m")), "update_busy");
  EXPECT_FALSE(fs::exists(game_ / kDir / "a.xml"));
}

TEST_F(ModsCommands, ConflictsWithTheClientAndWithAnotherMod) {
  const CatalogFile a = served(kDir + "Shared.xml", "a");
  updater::LocalIndex client;
  // The same path in another letter case. Conflicts must ignore case, because on a file system
  // that does so both names are one file.
  client.files["res_mods/0.9.7/shared.XML"] = {1, "h"};
  ASSERT_TRUE(updater::save_index(client, game_));
  publish({signed_by(signer_, mod_of("m", "1", {a}))});
  start();
  EXPECT_EQ(code_of(call("mod_install", "m")), "conflict_client:" + a.path);

  // The client's index has to go before the second half; left in place, its conflict would be
  // reported again and hide the one with the other mod.
  fs::remove(game_ / "installed.json");
  InstalledState other;
  other.mods["other"] = {"1", "The Other Mod", {{"RES_MODS/0.9.7/shared.xml", 1, "h"}}, {}, 0};
  // Saved while the app runs, and the next command must see it, so the index is read afresh
  // instead of being kept in memory.
  ASSERT_TRUE(save_installed_mods(other, game_));
  EXPECT_EQ(code_of(call("mod_install", "m")), "conflict_mod:The Other Mod");
  // Both conflicts were found from the path lists alone, before a download.
  EXPECT_EQ(file_requests(), 0u);
}

TEST_F(ModsCommands, RefusesUnknownAndUnverifiedMods) {
  // Only the first mod lacks a signature. The others are signed with the accepted key and must
  // still be refused, for a path that climbs out, a slug that is not a plain name, a drive letter
  // or an absolute path. A valid signature does not replace the path checks.
  CatalogMod unsigned_mod = mod_of("plain", "1", {served(kDir + "a.xml", "a")});
  CatalogMod escaping = signed_by(signer_, mod_of("out", "1", {served(kDir + "../../../x", "x")}));
  CatalogMod bad_slug = signed_by(signer_, mod_of("..", "1", {served(kDir + "b.xml", "b")}));
  CatalogMod rooted = signed_by(signer_, mod_of("/home/x", "1", {served(kDir + "c.xml", "c")}));
  CatalogMod drive = signed_by(signer_, mod_of("d", "1", {served("C:/Games/sentinel.txt", "d")}));
  CatalogMod absolute = signed_by(signer_, mod_of("e", "1", {served(sentinel_.string(), "e")}));
  publish({unsigned_mod, escaping, bad_slug, rooted, drive, absolute});
  start();
  logging::CaptureForTest capture;
  // A slug missing from the catalog has its own code, distinct from a mod that is there but does
  // not verify.
  EXPECT_EQ(code_of(call("mod_install", "gone")), "mod_not_found");
  for (const char* slug : {"plain", "out", "..", "/home/x", "d", "e"}) {
    EXPECT_EQ(code_of(call("mod_install", slug)), "mod_unverified") << slug;
  }
  EXPECT_TRUE(capture.contains("mod refused: signature or paths do not verify"));
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_EQ(read(sentinel_), "sentinel");
  EXPECT_FALSE(fs::exists(game_ / "krvn_mods.json"));
  auto listed = call("mods_list");
  ASSERT_TRUE(listed);
  // Refused mods stay visible in the list, marked as unverified.
  for (const auto& entry : (*listed)["mods"]) EXPECT_EQ(entry["verified"], false) << entry["slug"];
}

TEST_F(ModsCommands, AnEditedIndexCannotReachOutsideTheModFolder) {
  write(game_ / "keep.txt", "client file");
  // Creates the backup folder of x, so the parent steps in its backup entries start from a folder
  // that exists.
  write(game_ / kMods() / "x" / "bait", "bait");
  // The index is a plain file that can be edited, so its slugs and paths get the same suspicion as
  // a catalog's. From the game folder, res_mods/0.9.7/../../../sentinel.txt leads to the sentinel
  // itself. The entry keep.txt stays inside the install folder but outside the mod folder, and
  // must not be deleted either.
  const std::string index = R"({"mods":{)"
                            R"("..":{"version":"1","name":"up","files":[],"backups":["sentinel.txt"]},)"
                            R"("x":{"version":"1","name":"x","files":[)"
                            R"({"path":"res_mods/0.9.7/../../../sentinel.txt","size":1,"sha256":"h"},)"
                            R"({"path":")" + sentinel_.string() + R"(","size":1,"sha256":"h"},)"
                            R"({"path":"C:/x","size":1,"sha256":"h"},)"
                            R"({"path":"keep.txt","size":1,"sha256":"h"}],)"
                            R"("backups":["../../sentinel.txt","res_mods/0.9.7/../../keep.txt"]}}})";
  write(game_ / "krvn_mods.json", index);
  start();
  for (const char* slug : {"..", "x"}) {
    auto removed = call("mod_uninstall", slug);
    // The bad entries are passed over and the uninstall succeeds, so a damaged record can still be
    // removed.
    ASSERT_TRUE(removed) << slug << " " << removed.error().dump();
  }
  EXPECT_EQ(read(sentinel_), "sentinel");
  EXPECT_EQ(read(game_ / "keep.txt"), "client file");
  // Both records are gone, including the one whose slug is two dots.
  EXPECT_EQ(load_installed_mods(game_), InstalledState{});
}

TEST_F(ModsCommands, ABackupWhosePlaceIsTakenIsKeptAndLogged) {
  const std::string path = kDir + "a.xml";
  // A fatal failure in the helper ends only the helper; this wrapper stops the case as well.
  ASSERT_NO_FATAL_FAILURE(install_over_a_file_the_player_replaces(path));
  logging::CaptureForTest capture;
  ASSERT_TRUE(call("mod_uninstall", "m"));
  // Neither version is lost: the newer file keeps its place and the older one stays in the backup
  // folder, with a log line to tell of it.
  EXPECT_EQ(read(game_ / path), "player v2");
  EXPECT_EQ(read(game_ / kMods() / "m" / path), "player v1");
  EXPECT_TRUE(capture.contains("mod backup kept"));
}

// A signed version whose paths would share one file on disk is unverified: nothing is fetched,
// staged, moved or recorded.
TEST_F(ModsCommands, PathsSharingOneFileLeaveTheVersionUnverified) {
  const std::string dup = kDir + "dup/a.bin";
  const std::string plain = kDir + "a";
  write(game_ / plain, "player's a");
  // The four mods collide in different ways: the same path twice, a path equal to the staging name
  // of another, a file that is also the folder of another, and one accented letter spelt as a
  // single character or as a letter with a combining mark. The last pair differs in bytes but is
  // one name on a file system that normalises names.
  publish({signed_by(signer_, mod_of("twice", "1", {served(dup, "one"), served(dup, "two")})),
           signed_by(signer_, mod_of("staged", "1",
                                     {served(plain + ".krvnmod", "bytes of the other"),
                                      served(plain, "mod's a")})),
           signed_by(signer_, mod_of("nested", "1",
                                     {served(kDir + "n", "the file"),
                                      served(kDir + "n/inner.xml", "a file inside it")})),
           signed_by(signer_, mod_of("spelt", "1",
                                     {served(kDir + "\xC3\xA9.xml", "composed"),
                                      served(kDir + "e\xCC\x81.xml", "decomposed")}))});
  start();
  for (const char* slug : {"twice", "staged", "nested", "spelt"}) {
    EXPECT_EQ(code_of(call("mod_install", slug)), "mod_unverified") << slug;
  }
  EXPECT_EQ(file_requests(), 0u);
  // The player's file lies at a path the staged mod lists, so its old content shows that nothing
  // was moved into a backup.
  EXPECT_EQ(read(game_ / plain), "player's a");
  EXPECT_FALSE(fs::exists(game_ / dup));
  // Checks the link between two entries: this name is both a listed file and the place where the
  // other file would be staged.
  EXPECT_FALSE(fs::exists(game_ / (plain + ".krvnmod")));
  EXPECT_FALSE(fs::exists(game_ / kDir / "n"));
  EXPECT_FALSE(fs::exists(game_ / (kDir + "n.krvnmod")));
  EXPECT_FALSE(fs::exists(game_ / kMods()));
  EXPECT_FALSE(fs::exists(game_ / "krvn_mods.json"));
}

// A backup kept because its place was taken is the player's only copy: the next install of the
// same mod refuses rather than moving another file over it, and says which file it is.
TEST_F(ModsCommands, AKeptBackupIsNeverOverwrittenByTheNextInstall) {
  const std::string path = kDir + "a.xml";
  ASSERT_NO_FATAL_FAILURE(install_over_a_file_the_player_replaces(path));
  ASSERT_TRUE(call("mod_uninstall", "m"));
  ASSERT_EQ(read(game_ / kMods() / "m" / path), "player v1");

  logging::CaptureForTest capture;
  auto again = call("mod_install", "m");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()["kind"], "validation");
  // The code carries the path, so the player can be told which file to deal with before trying
  // again.
  EXPECT_EQ(code_of(again), "backup_kept:" + path);
  EXPECT_EQ(read(game_ / kMods() / "m" / path), "player v1");
  EXPECT_EQ(read(game_ / path), "player v2");
  EXPECT_FALSE(fs::exists(game_ / (path + ".krvnmod")));
  // The log gives the full place of the backup, while the error code gives only the path within
  // the game folder.
  EXPECT_TRUE(capture.contains((game_ / kMods() / "m" / path).string()))
      << ::testing::PrintToString(capture.lines());
}

// An index entry that names a folder (an edited index, or a file the player replaced by a
// folder) is passed over: the uninstall ends, and the folder and what it holds stay.
TEST_F(ModsCommands, AnIndexEntryNamingAFolderDoesNotBlockTheUninstall) {
  const std::string folder = kDir + "gui";
  write(game_ / folder / "player.xml", "player's file");
  write(game_ / kDir / "mod.xml", "mod");
  InstalledState index;
  // The first entry names a folder and the second a real file whose recorded digest does not match
  // its content. The file is removed all the same, so the uninstall does not depend on the digest.
  index.mods["m"] = {"1", "M", {{folder, 1, "h"}, {kDir + "mod.xml", 3, "h"}}, {}, 0};
  ASSERT_TRUE(save_installed_mods(index, game_));
  start();
  auto removed = call("mod_uninstall", "m");
  ASSERT_TRUE(removed) << removed.error().dump();
  EXPECT_EQ(read(game_ / folder / "player.xml"), "player's file");
  EXPECT_FALSE(fs::exists(game_ / kDir / "mod.xml"));
  // The record goes although one entry was passed over; otherwise the mod would stay listed with
  // no way to remove it.
  EXPECT_EQ(load_installed_mods(game_), InstalledState{});
}

TEST_F(ModsCommands, ACorruptIndexIsMovedAsideAndListsAsEmpty) {
  write(game_ / "krvn_mods.json", "{broken");
  publish({signed_by(signer_, mod_of("m", "1", {served(kDir + "a.xml", "a")}))});
  start();
  auto listed = call("mods_list");
  ASSERT_TRUE(listed);
  // An unreadable index counts as having no mods installed, and the list still succeeds.
  EXPECT_EQ((*listed)["mods"].at(0)["installed_version"], nullptr);
  ASSERT_TRUE(call("mod_install", "m"));
  // The broken text is kept under another name, so the fresh index written by the install does not
  // destroy it.
  EXPECT_EQ(read(game_ / "krvn_mods.json.corrupt"), "{broken");
  EXPECT_EQ(load_installed_mods(game_).mods.size(), 1u);
}

TEST_F(ModsCommands, AFailedDownloadLeavesNoStagingFilesAndChangesNothing) {
  const CatalogFile a = served(kDir + "a.xml", "aaa");
  CatalogFile b = served(kDir + "b.xml", "bbb");
  // The digest is changed before signing, so the mod verifies and the fault appears only when the
  // downloaded bytes are compared.
  b.sha256 = sha256_hex("other");
  publish({signed_by(signer_, mod_of("m", "1", {a, b}))});
  start();
  auto failed = call("mod_install", "m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["message"], kDir + "b.xml: checksum mismatch");
  // The first file was fine, yet it is neither left in staging nor moved into place: downloads
  // must all succeed before the first target is touched.
  EXPECT_FALSE(fs::exists(game_ / (a.path + ".krvnmod")));
  EXPECT_FALSE(fs::exists(game_ / a.path));
  EXPECT_FALSE(fs::exists(game_ / "krvn_mods.json"));
}

TEST_F(ModsCommands, AFailedMoveIntoTheBackupKeepsThePlayersFiles) {
  const std::string first = kDir + "a.xml";
  const std::string second = kDir + "sub/b.xml";
  write(game_ / first, "player a");
  write(game_ / second, "player b");
  // A file where the second backup's folder must go makes that move fail (a backup already at
  // its place is refused before anything moves).
  write(game_ / kMods() / "m" / kDir / "sub", "x");
  publish({signed_by(signer_, mod_of("m", "1", {served(first, "mod a"), served(second, "mod b")}))});
  start();
  auto failed = call("mod_install", "m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["kind"], "io");
  // The first file may already have been moved into the backup when the second move fails, so this
  // also covers putting it back.
  EXPECT_EQ(read(game_ / first), "player a");
  EXPECT_EQ(read(game_ / second), "player b");
  EXPECT_FALSE(fs::exists(game_ / (first + ".krvnmod")));
  EXPECT_FALSE(fs::exists(game_ / (second + ".krvnmod")));
  // No index entry is written for an install that failed, so the mod does not count as installed.
  EXPECT_FALSE(fs::exists(game_ / "krvn_mods.json"));
}

TEST_F(ModsCommands, ListShowsCatalogThenLeftoversInByteOrder) {
  const CatalogFile a = served(kDir + "a.xml", "aaaa");
  // Published without a signature: such a mod is still listed, with verified set to false.
  publish({mod_of("cat", "2", {a})});
  InstalledState index;
  // The installed version 1 differs from the catalog's 2, which is what makes update_available
  // true in the expected entry.
  index.mods["cat"] = {"1", "Cat", {{a.path, 4, a.sha256}}, {}, 0};
  index.mods["zed"] = {"1", "Zed", {{kDir + "z.xml", 1, "h"}}, {}, 0};
  // The slugs differ only in case. In byte order Z comes before z, so this mod is listed ahead of
  // zed.
  index.mods["Zed"] = {"3", "Upper", {}, {}, 0};
  ASSERT_TRUE(save_installed_mods(index, game_));
  write(game_ / a.path, "same");  // the size is right; the digest is not looked at
  start();
  // The raw text is compared, so the order of the members and of the mods is fixed along with
  // their values.
  auto listed = app_->invoke_text("mods_list");
  ASSERT_TRUE(listed) << listed.error();
  const std::string entry_cat =
      R"({"slug":"cat","name":"Mod cat","author":"","summary":"","description":"",)"
      R"("category":"","icon_url":null,"version":"2","changelog":"","client_version":"",)"
      R"("published_at":null,"total_size":4,"file_count":1,"verified":false,)"
      R"("installed_version":"1","update_available":true,"damaged_files":0,"in_catalog":true})";
  // A mod missing from the catalog is described from the index alone. This one has no files, so
  // its size, file count and damaged count are all 0.
  const std::string entry_upper =
      R"({"slug":"Zed","name":"Upper","author":"","summary":"","description":"",)"
      R"("category":"","icon_url":null,"version":"3","changelog":"","client_version":"",)"
      R"("published_at":null,"total_size":0,"file_count":0,"verified":false,)"
      R"("installed_version":"3","update_available":false,"damaged_files":0,"in_catalog":false})";
  // The index lists one file for this mod that was never written to disk, so it counts as damaged.
  const std::string entry_zed =
      R"({"slug":"zed","name":"Zed","author":"","summary":"","description":"",)"
      R"("category":"","icon_url":null,"version":"1","changelog":"","client_version":"",)"
      R"("published_at":null,"total_size":1,"file_count":1,"verified":false,)"
      R"("installed_version":"1","update_available":false,"damaged_files":1,"in_catalog":false})";
  EXPECT_EQ(*listed, R"({"mods":[)" + entry_cat + "," + entry_upper + "," + entry_zed +
                         R"(],"game_running":false,"install_dir":")" + game_.string() + R"("})");

  // With the catalog unreachable the list fails, and the uninstall still works.
  server_.answer("GET", "/api/mods", 503, "");
  EXPECT_EQ(call("mods_list").error()["message"], "mods catalog: HTTP 503 Service Unavailable");
  auto removed = call("mod_uninstall", "zed");
  ASSERT_TRUE(removed) << removed.error().dump();
  // The answer after the uninstall still comes while the catalog fails: cat and Zed remain, taken
  // from the index.
  EXPECT_EQ((*removed)["mods"].size(), 2u);
}


// Links planted in the install folder by another local user: no install or uninstall writes,
// moves or deletes anything outside the install folder through them.
TEST_F(ModsCommands, PlantedLinksNeverLeadAWriteOutsideTheInstallFolder) {
  const std::string a = kDir + "a.xml";
  const std::string b = kDir + "sub/b.xml";
  // Lies beside the install folder in the same temporary home, so a folder can be renamed into it
  // and its whole tree can be compared afterwards.
  const fs::path outside = root_ / "outside";
  publish({signed_by(signer_, mod_of("m", "1", {served(a, "mod a"), served(b, "mod b")}))});
  start();
  using Plant = std::function<void()>;
  // Whatever stands at the place is removed first, because creating a link fails when the name is
  // taken.
  auto link = [](const fs::path& to, const fs::path& at) {
    fs::remove_all(at);
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
  };
  // Moves a folder of the game outside and leaves a link in its place.
  auto move_out = [&](const std::string& rel) {
    // Keeps the last part of the path. For "res_mods" there is no slash, so rfind gives npos,
    // adding 1 wraps it to 0, and the whole name is used.
    fs::rename(game_ / rel, outside / "folder" / rel.substr(rel.rfind('/') + 1));
    link(outside / "folder" / rel.substr(rel.rfind('/') + 1), game_ / rel);
  };
  struct Case {
    const char* name;
    Plant before_install;
    Plant before_uninstall;  // none: the install is what is tried
    bool ok;
  };
  // A link at the name of a temporary file can be replaced, so those installs succeed. A linked
  // folder would carry writes elsewhere, so the install fails. An uninstall that meets a linked
  // folder succeeds and leaves what lies behind the link alone.
  const std::vector<Case> cases = {
      {"staging name linked to an outside file",
       [&] { link(outside / "victim", game_ / (b + ".krvnmod")); }, {}, true},
      {"mod folder linked to an outside folder",
       [&] { link(outside / "folder", game_ / "res_mods"); }, {}, false},
      {"backup root linked to an outside folder",
       [&] { link(outside / "folder", game_ / kMods()); }, {}, false},
      {"mod's backup folder linked to an outside folder",
       [&] { link(outside / "folder", game_ / kMods() / "m"); }, {}, false},
      {"mods index temporary linked to an outside file",
       [&] { link(outside / "victim", game_ / "krvn_mods.json.tmp"); }, {}, true},
      {"mod's backup folder linked outside before the uninstall",
       {}, [&] {
         // Places a file outside at the very path the backup would have. An uninstall that
         // followed the link would move that file into the game as the player's own.
         fs::create_directories(outside / "folder" / kDir);
         std::ofstream(outside / "folder" / a) << "someone else's a";
         link(outside / "folder", game_ / kMods() / "m");
       }, true},
      {"mod folder moved outside and linked before the uninstall",
       {}, [&] { move_out("res_mods"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same app serves every case, so the folders are rebuilt each time. Removing a tree
    // deletes links themselves and does not follow them.
    fs::remove_all(game_);
    fs::remove_all(outside);
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "victim") << "the victim's own bytes";
    // Gives the install a file to back up, so the backup folder is really used in each case.
    write(game_ / a, "player a");
    if (c.before_install) c.before_install();
    // Taken after the links are planted, so that only what the command does is compared.
    auto before = krvn::testing::tree_snapshot(outside);
    auto answer = call("mod_install", "m");
    if (c.before_uninstall) {
      ASSERT_TRUE(answer) << answer.error().dump();
      c.before_uninstall();
      // Taken again, because preparing the uninstall changes the outside folder itself, by adding
      // a file or by moving the game's folder there.
      before = krvn::testing::tree_snapshot(outside);
      answer = call("mod_uninstall", "m");
    }
    EXPECT_EQ(krvn::testing::tree_snapshot(outside), before) << "changed outside the install folder";
    EXPECT_EQ(answer.has_value(), c.ok) << (answer ? answer->dump() : answer.error().dump());
    if (!answer) {
      // The refusal is reported as a file error, and with no install completed the checks below do
      // not apply.
      EXPECT_EQ(answer.error()["kind"], "io");
      continue;
    }
    // What follows describes a finished install, which the uninstall cases no longer have.
    if (c.before_uninstall) continue;
    for (const auto& [path, bytes] : {std::pair{a, "mod a"}, std::pair{b, "mod b"}}) {
      // Reading follows links, so the right bytes alone would not show that a regular file is
      // there.
      EXPECT_FALSE(fs::is_symlink(game_ / path)) << path;
      EXPECT_EQ(read(game_ / path), bytes) << path;
      // The status of the name itself is asked for: a plain existence check follows a link and
      // would miss one that points to nothing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(game_ / (path + ".krvnmod")))) << path;
    }
    EXPECT_EQ(read(game_ / kMods() / "m" / a), "player a");
    // The index must have replaced the link planted at its temporary name. If the link itself had
    // been renamed into place, later saves would lead outside.
    EXPECT_FALSE(fs::is_symlink(game_ / "krvn_mods.json"));
    EXPECT_TRUE(load_installed_mods(game_).mods.contains("m"));
  }
}

}  // namespace
}  // namespace krvn::mods::test
