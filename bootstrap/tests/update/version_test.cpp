/*
 * Checks where current_launcher_version gets its answer. A valid `launcher.version` record wins,
 * next comes what the executable prints, then `0.0.0` if there is an executable without a usable
 * answer, and no value if there is none. Shell scripts play the launcher in the table and in the
 * tests for hanging and for full pipes. They leave files beside themselves, named through `$0`,
 * which show that they ran or under which process id.
 */
#include "update/version.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "local_server.hpp"

namespace krvn::bootstrap::update {
namespace {

namespace fs = std::filesystem;
using test::UpdateEnv;

void write_text(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A stand-in launcher: a shell script whose body answers "--version".
void fake_launcher(const fs::path& dir, const std::string& body) {
  const fs::path exe = dir / "krvn-launcher";
  write_text(exe, "#!/bin/sh\n" + body + "\n");
  // Without the execute bits the script could not be started.
  fs::permissions(exe, fs::perms(0755));
}

struct VersionCase {
  const char* name;
  std::optional<std::string> record;    // content of "launcher.version"
  std::optional<std::string> launcher;  // script body; none: no executable
  std::optional<std::string> expected;
};

// The row's name in the test names and in failure messages.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class InstalledVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InstalledVersion, ComesFromTheFirstSourceThatGivesOne) {
  const VersionCase& c = GetParam();
  UpdateEnv env;
  if (c.record) write_text(env.dir() / "launcher.version", *c.record);
  // The marker is written before the body runs, so it is there even if the body fails or prints
  // nothing.
  if (c.launcher) fake_launcher(env.dir(), "echo asked > \"$0.asked\"\n" + *c.launcher);
  EXPECT_EQ(current_launcher_version(env.dir()), c.expected);
  // The launcher is only asked when the record gives nothing.
  const bool asked = fs::exists(env.dir() / "krvn-launcher.asked");
  // The record is read again to tell whether it gave a version. Without a script nothing could
  // leave the marker, hence the first condition.
  EXPECT_EQ(asked, c.launcher.has_value() && read_version_record(env.dir()) == std::nullopt);
}

// Differs from the 0.2.0 of the records, so the result shows which source was used.
const std::string kAnswers = "echo krvn-launcher 0.1.25";

// A failing exit status does not spoil an answer, but output on standard error is no answer, and
// the last token must be the version: `0.1.25 beta` gives 0.0.0. Unicode spaces around a record
// are trimmed, a byte order mark is not. Its literal is split because `\xbf` would otherwise take
// the following 0 as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table, InstalledVersion,
    ::testing::Values(VersionCase{"RecordWithWhiteSpace", " 0.2.0\r\n", kAnswers, "0.2.0"},
                      VersionCase{"RecordWithUnicodeSpace", "\u00a00.2.0\u2003", kAnswers, "0.2.0"},
                      VersionCase{"RecordWithoutLauncher", "0.2.0", {}, "0.2.0"},
                      VersionCase{"RecordTwoNumbers", "0.2", kAnswers, "0.1.25"},
                      VersionCase{"RecordWithV", "v0.2.0", kAnswers, "0.1.25"},
                      VersionCase{"RecordWithWord", "0.2.0 beta", kAnswers, "0.1.25"},
                      VersionCase{"RecordWithByteOrderMark",
                           "\xef\xbb\xbf"
                           "0.2.0",
                           kAnswers, "0.1.25"},
                      VersionCase{"RecordEmpty", "", kAnswers, "0.1.25"},
                      VersionCase{"RecordNotUtf8", "0.2.0\xff", kAnswers, "0.1.25"},
                      VersionCase{"AnswerWithFailingExit", {}, kAnswers + "\nexit 3", "0.1.25"},
                      VersionCase{"AnswerOnlyOnStandardError", {}, kAnswers + " >&2", "0.0.0"},
                      VersionCase{"NoAnswer", {}, "true", "0.0.0"},
                      VersionCase{"LastTokenNoVersion", {}, "echo krvn-launcher 0.1.25 beta", "0.0.0"},
                      VersionCase{"InvalidRecordNoLauncher", "x", {}, std::nullopt},
                      VersionCase{"Nothing", {}, {}, std::nullopt}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// A folder of that name counts as no executable, so the result is no value and not 0.0.0.
TEST(InstalledVersionDetails, LauncherFolderIsNoLauncher) {
  UpdateEnv env;
  fs::create_directories(env.dir() / "krvn-launcher");
  EXPECT_EQ(current_launcher_version(env.dir()), std::nullopt);
}

TEST(InstalledVersionDetails, RealLauncherBuildAnswers) {
  UpdateEnv env;
  fs::copy_file(KRVN_FAKE_LAUNCHER_OLD, env.dir() / "krvn-launcher");
  EXPECT_EQ(current_launcher_version(env.dir()), KRVN_FAKE_LAUNCHER_OLD_VERSION);
}

TEST(InstalledVersionDetails, HangingLauncherIsKilledAfterTheBound) {
  UpdateEnv env;
  // Prints a version first: an answer that never ends is still no answer.
  fake_launcher(env.dir(), "echo $$ > \"$0.pid\"\necho krvn-launcher 9.9.9\nexec sleep 60");
  const auto version = current_launcher_version(env.dir(), std::chrono::milliseconds(200));
  EXPECT_EQ(version, "0.0.0");
  std::ifstream pid_file(env.dir() / "krvn-launcher.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  // Signal 0 only asks whether the process exists. `exec` lets sleep keep the shell's id, so the
  // recorded number is that of the hanging process. A killed child that nobody has reaped would
  // still exist, so this also requires the reaping.
  EXPECT_NE(::kill(pid, 0), 0) << "the child still runs";
}

// 300000 bytes are more than a pipe usually holds, 65536 on Linux. Reading standard output to its
// end before standard error would leave the child blocked on its first write. The bare echo ends
// the long line before the version.
TEST(InstalledVersionDetails, ChildFillingBothPipesDoesNotStall) {
  UpdateEnv env;
  fake_launcher(env.dir(),
                "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                "head -c 300000 /dev/zero | tr '\\0' o\necho\necho krvn-launcher 0.3.1");
  EXPECT_EQ(current_launcher_version(env.dir()), "0.3.1");
}

}  // namespace
}  // namespace krvn::bootstrap::update
