#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/record.hpp"
#include "platform/disk.hpp"
#include "testing/temp_home.hpp"

namespace krvn::platform {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() {
    std::filesystem::create_directories(game_);
    std::filesystem::copy_file(KRVN_FAKEGAME_BIN, game_ / "Korvane.exe");
  }
  void script(const std::string& text) { std::ofstream(game_ / "fakegame.script") << text; }
  common::Json record() {
    std::ifstream in(game_ / "fakegame.json");
    return common::Json::parse(in);
  }

  krvn::testing::TempHome home_;
  std::filesystem::path game_ = home_.path() / "My Game";
};

TEST_F(ProcessTest, StartsWithFolderArgsAndAddedEnvironment) {
  home_.set_env("KRVN_TEST_INHERITED", "yes");
  home_.set_env("DXVK_LOG_LEVEL", "info");
  script("log started\nexit 0\n");
  auto child = ChildProcess::start({game_ / "Korvane.exe", game_, {"-a", "b c", ""},
                                    {{"DXVK_LOG_LEVEL", "none"}, {"DXVK_LOG_PATH", "none"}}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid(), 0u);
  ASSERT_EQ(child->wait(), 0);
  const auto r = record();
  EXPECT_EQ(r["argv"], common::Json({"-a", "b c", ""}));
  EXPECT_EQ(r["cwd"], game_.string());
  EXPECT_EQ(r["env"]["KRVN_TEST_INHERITED"], "yes");
  EXPECT_EQ(r["env"]["DXVK_LOG_LEVEL"], "none");  // replaced, not doubled
  EXPECT_EQ(r["env"]["DXVK_LOG_PATH"], "none");
  EXPECT_EQ(r["pid"], child->pid());
}

TEST_F(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::int32_t code;
  } cases[] = {{"exit 3\n", 3}, {"exit 255\n", 255}, {"signal 15\n", -15}, {"signal 9\n", -9}};
  for (const auto& c : cases) {
    script(c.script);
    auto child = ChildProcess::start({game_ / "Korvane.exe", game_, {}, {}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), c.code) << c.script;
  }
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemText) {
  auto missing = ChildProcess::start({game_ / "WorldOfTanks.exe", game_, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad_dir = ChildProcess::start({game_ / "Korvane.exe", game_ / "gone", {}, {}});
  EXPECT_FALSE(bad_dir);
}

TEST(Disk, FreeSpaceWalksUpToAnExistingFolder) {
  krvn::testing::TempHome home;
  const auto here = free_space_near(home.path());
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  EXPECT_TRUE(free_space_near(home.path() / "a" / "b" / "c"));
  EXPECT_FALSE(free_space_near(""));
  EXPECT_FALSE(free_space_near("surely-missing-relative-name"));
}

TEST(Disk, FolderUri) {
  EXPECT_EQ(folder_uri("/opt/My Game"), "file:///opt/My%20Game/");
  EXPECT_EQ(folder_uri("/opt/x/"), "file:///opt/x/");
  EXPECT_EQ(folder_uri("/opt/Игра#1"), "file:///opt/%D0%98%D0%B3%D1%80%D0%B0%231/");
}

}  // namespace
}  // namespace krvn::platform
