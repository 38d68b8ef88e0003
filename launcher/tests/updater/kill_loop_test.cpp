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
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    std::string folder = dir.string();
    std::string seed = std::to_string(run);
    char* argv[] = {const_cast<char*>(KRVN_INDEX_WRITER), folder.data(), seed.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, KRVN_INDEX_WRITER, nullptr, nullptr, argv, environ), 0);
    ::usleep(std::uniform_int_distribution<int>(2000, 40000)(random));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    if (run == 0 && !std::filesystem::exists(dir / "installed.json")) continue;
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

}  // namespace
}  // namespace krvn::updater
