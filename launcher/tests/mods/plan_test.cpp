/*
 * Exercises plan_install, which either refuses a mod because another owner holds one of its paths
 * or returns the files to back up before installing. The first test varies the installed index and
 * the client's file list; the second puts real files in a temporary game folder, because backups
 * depend on what is on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "launcher/tests/mods/mod_fixture.hpp"
#include "mods/install.hpp"
#include "testing/temp_home.hpp"

namespace krvn::mods {
namespace {

namespace fs = std::filesystem;
using test::file_of;
using test::mod_of;

const std::string kUpperA = "res_mods/0.9.7/gui/A.xml";
const std::string kLowerB = "res_mods/0.9.7/gui/b.xml";

// Size and digest are fillers, since conflicts are decided by path alone.
InstalledMod holding(std::string name, std::vector<std::string> paths) {
  InstalledMod mod{"1", std::move(name), {}, {}, 0};
  for (auto& p : paths) mod.files.push_back({std::move(p), 1, "h"});
  return mod;
}

TEST(PlanInstall, ConflictPrecedence) {
  krvn::testing::TempHome home;
  const CatalogMod mod = mod_of("new", "1", {file_of(kUpperA, "a"), file_of(kLowerB, "b")});
  struct Case {
    const char* name;
    std::map<std::string, InstalledMod> installed;
    std::set<std::string> client;
    std::string refusal;
  };
  // For one file the client is checked before other mods, but the catalog's file order comes
  // first: when a mod holds A.xml and the client holds b.xml, A.xml decides and the mod is named.
  // Among mods the lowest slug wins, "Alpha" before "zeta", yet the refusal shows the display
  // name.
  const std::vector<Case> cases = {
      {"client file under another letter case", {}, {"res_mods/0.9.7/gui/a.xml"},
       "conflict_client:" + kUpperA},
      {"client beats mod on one file",
       {{"other", holding("Other Mod", {kUpperA})}},
       {"res_mods/0.9.7/gui/a.xml"},
       "conflict_client:" + kUpperA},
      {"lowest slug names the mod",
       {{"zeta", holding("Zeta", {kUpperA})}, {"Alpha", holding("Alpha Name", {"RES_MODS/0.9.7/GUI/a.xml"})}},
       {},
       "conflict_mod:Alpha Name"},
      {"first file in catalog order decides",
       {{"m", holding("On A", {kUpperA})}},
       {"res_mods/0.9.7/gui/b.xml"},
       "conflict_mod:On A"},
      {"later file", {}, {"res_mods/0.9.7/gui/b.xml"}, "conflict_client:" + kLowerB},
      // The client's index may spell a path the Windows way; the disk knows one file.
      {"client file with backslashes", {}, {"res_mods\\0.9.7\\gui\\a.xml"},
       "conflict_client:" + kUpperA},
      {"client file with a trailing dot on its folder", {}, {"res_mods/0.9.7/gui./B.XML"},
       "conflict_client:" + kLowerB},
      {"another mod's file with a trailing space",
       {{"m", holding("Spaced", {"res_mods/0.9.7/gui/b.xml "})}},
       {},
       "conflict_mod:Spaced"},
  };
  for (const Case& c : cases) {
    InstalledState index{c.installed};
    updater::LocalIndex client;
    for (const auto& path : c.client) client.files[path] = {1, "h"};
    // Client paths pass through client_path_keys first, so differences in case, slashes and
    // trailing dots still lead to the same file.
    EXPECT_EQ(plan_install(home.path(), mod, index, client_path_keys(client)),
              std::unexpected(AppError::validation(c.refusal)))
        << c.name;
  }
  // The mod's own earlier version is no conflict.
  InstalledState own{{{"new", holding("Mine", {kUpperA})}}};
  EXPECT_TRUE(plan_install(home.path(), mod, own, {}));
}

TEST(PlanInstall, BacksUpOnlyForeignFilesThatDiffer) {
  krvn::testing::TempHome home;
  const fs::path dir = home.path();
  const std::string same = "res_mods/0.9.7/same.xml";
  const std::string differs = "res_mods/0.9.7/differs.xml";
  const std::string prior = "res_mods/0.9.7/prior.xml";
  const std::string absent = "res_mods/0.9.7/absent.xml";
  const std::string shouting = "res_mods/0.9.7/upper.xml";
  fs::create_directories(dir / "res_mods" / "0.9.7");
  for (const auto& p : {same, differs, prior, shouting}) std::ofstream(dir / p) << "content";
  CatalogFile upper = file_of(shouting, "content");
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const CatalogMod mod = mod_of("m", "2",
                                {file_of(same, "content"), file_of(differs, "other"),
                                 file_of(prior, "other"), file_of(absent, "x"), upper});
  // Ownership ignores letter case, so prior.xml counts as this mod's file and gets no backup
  // although its content differs.
  InstalledState index{{{"m", holding("M", {"RES_MODS/0.9.7/PRIOR.xml"})}}};
  // The result keeps catalog order. same.xml matches and absent.xml is not on disk, so neither is
  // listed. upper.xml has matching bytes but is listed, because its upper-case digest counts as
  // different here, unlike in the download check.
  EXPECT_EQ(plan_install(dir, mod, index, {}), (std::vector<std::string>{differs, shouting}));
}

}  // namespace
}  // namespace krvn::mods
