/*
 * Follows the bootstrap log from its text format up to concurrent writers. log_timestamp and
 * format_log_line are checked on fixed values; append_log is given a folder and judged by the
 * bootstrap.log it leaves there, read back as raw bytes so that line ends show unchanged.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_home.hpp"

namespace krvn::bootstrap {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogLine, TimeStampIsWholeSecondsAndNeverNegative) {
  using std::chrono::system_clock;
  // A time before the epoch is held at 0 rather than carried below it; 1999 ms are cut to 1 s, not
  // rounded to 2.
  EXPECT_EQ(log_timestamp(system_clock::time_point{} - std::chrono::hours(1)), 0u);
  EXPECT_EQ(log_timestamp(system_clock::time_point{} + std::chrono::milliseconds(1999)), 1u);
  EXPECT_EQ(format_log_line(1700000000, "up to date"), "[1700000000] up to date\n");
  EXPECT_EQ(format_log_line(7, ""), "[7] \n");
}

TEST(AppendLog, AppendsOneStampedLinePerCall) {
  krvn::testing::TempHome home;
  append_log(home.path(), "bootstrap start (wait_pid=None, skip_update=false)");
  append_log(home.path(), "up to date");
  const std::string text = read_all(home.path() / "bootstrap.log");
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.front(), '[') << line;
    const auto close = line.find("] ");
    ASSERT_NE(close, std::string::npos) << line;
    // Between the brackets there may be digits alone, which rules out a sign or a fraction.
    EXPECT_TRUE(std::all_of(line.begin() + 1, line.begin() + static_cast<long>(close), [](char c) {
      return c >= '0' && c <= '9';
    })) << line;
    messages.push_back(line.substr(close + 2));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "bootstrap start (wait_pid=None, skip_update=false)", "up to date"}));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(AppendLog, DeletesTheFileOnlyOncePastTheCap) {
  krvn::testing::TempHome home;
  const fs::path log = home.path() / "bootstrap.log";
  const std::string message = "x";
  // Stamps of the present have ten digits, so the line measured here is as long as the one
  // append_log writes: with its line end, "[1700000000] x" is 15 bytes, and the filler leaves
  // exactly that much room.
  const std::size_t line_size =
      format_log_line(log_timestamp(std::chrono::system_clock::now()), message).size();
  // Ends the call at exactly the cap: stays.
  std::ofstream(log, std::ios::binary) << std::string(kLogSizeCap - line_size, 'a');
  append_log(home.path(), message);
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), kLogSizeCap);
  // One byte more: the whole file goes, the next call starts a fresh one.
  append_log(home.path(), message);
  // The line that passes the cap is lost with the file.
  EXPECT_FALSE(fs::exists(log));
  append_log(home.path(), "fresh");
  EXPECT_EQ(read_all(log).substr(read_all(log).find("] ")), "] fresh\n");
}

TEST(AppendLog, AnUnwritableFolderIsSilent) {
  // append_log reports nothing to its caller, so getting past the call without a throw or crash is
  // the whole check.
  append_log("/nonexistent/krvn-bootstrap", "nothing happens");
  SUCCEED();
}

TEST(AppendLog, LinesOfTwoThreadsNeverInterleave) {
  krvn::testing::TempHome home;
  // Long runs of one letter: a line holding bytes from both threads would equal neither message.
  const std::string a(300, 'a');
  const std::string b(300, 'b');
  auto writer = [&](const std::string& message) {
    for (int i = 0; i < 200; ++i) append_log(home.path(), message);
  };
  std::thread t1(writer, a);
  std::thread t2(writer, b);
  t1.join();
  t2.join();
  std::istringstream lines(read_all(home.path() / "bootstrap.log"));
  std::string line;
  while (std::getline(lines, line)) {
    const std::string message = line.substr(line.find("] ") + 2);
    EXPECT_TRUE(message == a || message == b) << line.substr(0, 80);
  }
}

}  // namespace
}  // namespace krvn::bootstrap
