#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "testing/temp_home.hpp"
#include "updater/index.hpp"

extern char** environ;

namespace krvn::updater {
namespace {

// A writer killed at random points, 200 times: the index is always there and whole, and every
// file it records has the recorded digest.
TEST(IndexSaves, SurviveBeingKilledAnywhere) {
  testing::TempHome home;
  const auto dir = home.path() / "client";
  std::filesystem::create_directories(dir);
  std::mt19937 random(20261216);
  bool saved_once = false;
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    std::string folder = dir.string();
    std::string seed = std::to_string(run);
    char* argv[] = {const_cast<char*>(KRVN_INDEX_WRITER), folder.data(), seed.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, KRVN_INDEX_WRITER, nullptr, nullptr, argv, environ), 0);
    ::usleep(std::uniform_int_distribution<int>(5000, 120000)(random));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    // Until the first save lands there is nothing to lose.
    saved_once = saved_once || std::filesystem::exists(dir / "installed.json");
    if (!saved_once) continue;
    auto text = common::read_file(dir / "installed.json");
    ASSERT_TRUE(text.has_value()) << "installed.json lost";
    auto index = parse_index(*text);
    ASSERT_TRUE(index.has_value()) << "installed.json torn: " << index.error();
    for (const auto& [path, file] : index->files) {
      auto bytes = common::read_file(dir / path);
      ASSERT_TRUE(bytes.has_value()) << path;
      common::Sha256 digest;
      digest.update(*bytes);
      EXPECT_EQ(digest.finish_hex(), file.sha256) << path;
      EXPECT_EQ(bytes->size(), file.size) << path;
    }
  }
}

// The launcher ending while runtime tasks save the index: the tasks stop before exit destroys
// what they use (AddressSanitizer would end the child otherwise), and the index is whole.
TEST(IndexSaves, EndWithTheProgramWhileTasksSave) {
  testing::TempHome home;
  const auto dir = home.path() / "client";
  std::filesystem::create_directories(dir);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::string folder = dir.string();
    std::string mode = "exit";
    char* argv[] = {const_cast<char*>(KRVN_INDEX_WRITER), folder.data(), mode.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, KRVN_INDEX_WRITER, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the writer was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto text = common::read_file(dir / "installed.json");
    ASSERT_TRUE(text.has_value()) << "installed.json lost";
    auto index = parse_index(*text);
    ASSERT_TRUE(index.has_value()) << "installed.json torn: " << index.error();
    EXPECT_EQ(index->files.size(), 64u);
  }
}

}  // namespace
}  // namespace krvn::updater
