/*
 * Checks how a picked folder becomes an install target and what is read off a typed path. The
 * first test builds real folders in a temporary home, since emptiness and the presence of a client
 * are facts of the disk. The second mixes one such path with plain strings, where the shape of the
 * text alone decides between absolute and relative.
 */
#include "game/install_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.hpp"

namespace krvn::game {
namespace {

namespace fs = std::filesystem;

TEST(InstallDir, HasClientAndTarget) {
  krvn::testing::TempHome home;
  const auto root = home.path();
  fs::create_directories(root / "empty");
  fs::create_directories(root / "busy" / "x");
  fs::create_directories(root / "KORVANE" / "x");
  fs::create_directories(root / "client");
  std::ofstream(root / "client" / "WorldOfTanks.exe") << "";
  fs::create_directories(root / "fake" / "installed.json");  // a folder of that name
  EXPECT_TRUE(has_client(root / "client"));
  EXPECT_FALSE(has_client(root / "fake"));
  EXPECT_FALSE(has_client(root / "missing"));
  struct Case {
    fs::path picked;
    // A folder with foreign content gets a subfolder ("busy" holds x), while "KORVANE" holds x too
    // but already bears the name, compared without case, so nothing is nested.
    fs::path answer;
  } cases[] = {
      {root / "empty", root / "empty"},
      {root / "busy", root / "busy" / "Korvane"},
      {root / "KORVANE", root / "KORVANE"},
      {root / "client", root / "client"},
      {root / "fake", root / "fake" / "Korvane"},
      {root / "missing", root / "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_target(c.picked), c.answer) << c.picked;
}

TEST(InstallDir, Inspect) {
  krvn::testing::TempHome home;
  const auto here = inspect_install_dir("  " + (home.path() / "New" / "Deeper").string() + " \t");
  EXPECT_EQ(here.path, (home.path() / "New" / "Deeper").string());
  EXPECT_TRUE(here.absolute);
  EXPECT_FALSE(here.has_client);
  // Neither New nor Deeper exists, yet free space is still answered.
  EXPECT_TRUE(here.free_bytes);
  EXPECT_FALSE(here.drive);
  // "C:Games" has a drive but depends on that drive's current folder, so it is not absolute.
  struct Case {
    const char* path;
    bool absolute;
    std::optional<std::string> drive;
  } cases[] = {
      {"C:\\Games\\New", true, "C:"},      {"C:Games", false, "C:"},
      {"\\\\server\\share\\G", true, "\\\\server\\share"}, {"Games", false, std::nullopt},
      {"\\Games", false, std::nullopt},     {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = inspect_install_dir(c.path);
    EXPECT_EQ(info.absolute, c.absolute) << c.path;
    EXPECT_EQ(info.drive, c.drive) << c.path;
  }
  EXPECT_FALSE(inspect_install_dir("   ").free_bytes);
  EXPECT_EQ(common::to_json(inspect_install_dir("")).dump(),
            R"({"path":"","absolute":false,"has_client":false,"free_bytes":null,"drive":null})");
}

}  // namespace
}  // namespace krvn::game
