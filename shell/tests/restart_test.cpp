#include "shell/restart.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

namespace fs = std::filesystem;

// Runs `in_child` in a forked child and gives its exit code (-1 when it did not exit).
template <class F>
int exit_code_of_child(F in_child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(in_child());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Descriptors as the window's process holds them without close-on-exec: a pipe, a log file
// and a socket, opened the way a library might.
class RestartDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(pipe_), 0);
    file_ = ::open((home_.path() / "log").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file_, 0);
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket_, 0);
  }
  void TearDown() override {
    for (const int fd : {pipe_[0], pipe_[1], file_, socket_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  testing::TempHome home_;
  int pipe_[2] = {-1, -1};
  int file_ = -1;
  int socket_ = -1;
};

TEST_F(RestartDescriptors, TheNewProgramGetsOnlyTheStandardOnes) {
  const fs::path report = home_.path() / "descriptors.json";
  std::string exe = KRVN_INSTANCE_PEER;
  std::string flag = "--descriptors";
  std::string out = report.string();
  char* argv[] = {exe.data(), flag.data(), out.data(), nullptr};
  ASSERT_EQ(exit_code_of_child([&] { return 100 + exec_again(exe.c_str(), argv); }), 0);

  auto text = common::read_file(report);
  ASSERT_TRUE(text) << "the peer wrote nothing";
  const auto given = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_TRUE(given.is_array()) << *text;
  std::vector<int> inherited;
  for (const auto& fd : given) {
    if (fd.get<int>() > 2) inherited.push_back(fd.get<int>());
  }
  EXPECT_TRUE(inherited.empty()) << "inherited: " << ::testing::PrintToString(inherited);
}

// The launcher goes on after a failed restart: its own descriptors must still work.
TEST_F(RestartDescriptors, AFailedExecLeavesThemOpen) {
  std::string exe = (home_.path() / "missing").string();
  char* argv[] = {exe.data(), nullptr};
  const int code = exit_code_of_child([&] {
    if (exec_again(exe.c_str(), argv) != ENOENT) return 1;
    return ::write(pipe_[1], "x", 1) == 1 && ::write(file_, "x", 1) == 1 ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace krvn::shell
