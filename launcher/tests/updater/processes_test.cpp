#include <gtest/gtest.h>

#include <filesystem>

#include "platform/processes.hpp"
#include "testing/running_program.hpp"
#include "testing/temp_home.hpp"

namespace krvn::platform {
namespace {

// A copy of the sleeper, started with a pipe as stdin; argv[0] is its path or "renamed".
class Running {
 public:
  explicit Running(const std::filesystem::path& exe, bool argv0_path = true)
      : program_(exe, argv0_path ? std::nullopt : std::optional<std::string>("renamed")) {}
  std::uint32_t pid() const { return static_cast<std::uint32_t>(program_.pid()); }

 private:
  testing::RunningProgram program_;
};

void copy_sleeper(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(KRVN_TEST_SLEEPER, to);
}

TEST(FindRunningGame, FindsBothNamesInOrderAndOnlyFromTheFolder) {
  testing::TempHome home;
  const auto dir = home.path() / "Games" / "Client";
  const auto other = home.path() / "Other";
  EXPECT_TRUE(find_running_game(dir).empty());  // no executable at all

  copy_sleeper(dir / "WorldOfTanks.exe");
  copy_sleeper(dir / "Korvane.exe");
  copy_sleeper(other / "WorldOfTanks.exe");
  EXPECT_TRUE(find_running_game(dir).empty());  // present, not running

  Running elsewhere(other / "WorldOfTanks.exe");
  EXPECT_TRUE(find_running_game(dir).empty());

  Running wot(dir / "WorldOfTanks.exe");
  Running korvane(dir / "Korvane.exe");
  EXPECT_EQ(find_running_game(dir), (std::vector<std::uint32_t>{korvane.pid(), wot.pid()}));
  // The folder named another way reaches the same executables.
  EXPECT_EQ(find_running_game(home.path() / "Games" / "." / "Client" / ""),
            (std::vector<std::uint32_t>{korvane.pid(), wot.pid()}));
  EXPECT_EQ(find_running_game(other), std::vector<std::uint32_t>{elsewhere.pid()});
}

TEST(FindRunningGame, NamesComeFromTheExecutableNotTheShortCommName) {
  testing::TempHome home;
  // "WorldOfTanks.exe" is 16 bytes: the kernel's comm name keeps only 15 of them.
  const auto dir = home.path() / "c";
  copy_sleeper(dir / "WorldOfTanks.exe");
  Running wot(dir / "WorldOfTanks.exe", /*argv0_path=*/false);
  EXPECT_EQ(find_running_game(dir), std::vector<std::uint32_t>{wot.pid()});
}

}  // namespace
}  // namespace krvn::platform
