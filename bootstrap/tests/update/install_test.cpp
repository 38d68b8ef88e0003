/*
 * Builds real zip archives with the zip tool, hands them to install_package as update.tmp and
 * checks what is left in the launcher's folder. The fixture starts with an old launcher and
 * version record, so a test can tell an untouched folder from a finished install. Tables cover
 * which entry is chosen and which are refused; single tests cover damage, leftovers, the order of
 * disk operations, the gate around the swap and a launcher name that must exist throughout. The
 * last tests check when a backup may be deleted or put back.
 */
#include "update/install.hpp"

#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "local_server.hpp"
#include "testing/package_fixture.hpp"

namespace krvn::bootstrap::update {
namespace {

namespace fs = std::filesystem;
using test::UpdateEnv;

std::string read_back(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The header of an executable this machine runs; enough for the install to take the entry.
std::string native_elf(std::uint16_t machine = EM_X86_64) {
  // Zeroed first, so the fields not set below are 0. The result is 64 bytes long and holds null
  // bytes, so the string is built from a pointer and a length.
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = machine;
  h.e_version = EV_CURRENT;
  h.e_ehsize = sizeof h;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}
// Tests append text to this, as in kElf + "new", so each launcher has a header that is accepted
// and content that can be told apart.
const std::string kElf = native_elf();

// The table rows fill this by position, so a new field belongs at the end: {"krvn-launcher",
// "/usr/bin/true", false, true} sets link, not encrypted.
struct ZipEntry {
  std::string path;  // ends in "/" for a folder entry
  std::string content;  // the target when `link`
  bool encrypted = false;
  bool link = false;            // packed as a symbolic link (zip -y)
  std::uint64_t zeros = 0;      // content of that many zero bytes instead
};

// Adds the entries in order with the zip CLI, so the central directory keeps that order.
std::string make_package(const fs::path& scratch, const std::vector<ZipEntry>& entries,
                         bool stored = false) {
  const fs::path src = scratch / "src";
  const fs::path archive = scratch / "pkg.zip";
  // Both are cleared because zip adds to an archive that already exists, and entries of an earlier
  // call would stay in it.
  fs::remove_all(src);
  fs::remove(archive);
  fs::create_directories(src);
  for (const auto& e : entries) {
    std::vector<std::string> argv{"zip", "-q", "-X"};
    // -0 stores the content uncompressed, so it stands in the archive byte for byte and a test can
    // find and change it there.
    if (stored) argv.push_back("-0");
    if (e.encrypted) argv.insert(argv.end(), {"-P", "secret"});
    if (e.path.ends_with('/')) {
      fs::create_directories(src / e.path);  // without -r only the folder entry is added
    } else if (e.link) {
      fs::create_directories((src / e.path).parent_path());
      fs::create_symlink(e.content, src / e.path);
      // Without -y zip would follow the link and pack the target's content as a regular file.
      argv.push_back("-y");
    } else if (e.zeros > 0) {
      fs::create_directories((src / e.path).parent_path());
      write_file(src / e.path, "");
      fs::resize_file(src / e.path, e.zeros);  // sparse: costs no disk
    } else {
      fs::create_directories((src / e.path).parent_path());
      write_file(src / e.path, e.content);
    }
    // The path stays relative to src, so the entry's name in the archive holds none of the scratch
    // folders.
    argv.insert(argv.end(), {archive.string(), e.path});
    // Ends the test at once; with a missing or incomplete archive, a test that expects a refusal
    // could pass for the wrong reason.
    if (krvn::testing::run_tool(argv, src).exit_code != 0) throw std::runtime_error("zip failed");
  }
  return read_back(archive);
}

class Install : public ::testing::Test {
 protected:
  UpdateEnv env;
  // The three paths are initialised from env.dir(), so env has to stay declared above them.
  fs::path exe = env.dir() / "krvn-launcher";
  fs::path tmp = env.dir() / "update.tmp";
  fs::path record = env.dir() / "launcher.version";

  void SetUp() override {
    // The state a refused install must keep. The record says 0.1.0 while the tests install 0.2.0,
    // so a record written too early shows.
    write_file(exe, "old launcher");
    fs::permissions(exe, fs::perms(0755));
    write_file(record, "0.1.0");
  }
  // Puts the bytes where the download leaves them and gives that file.
  const fs::path& put(std::string_view bytes) {
    // A successful install removes update.tmp, so each further attempt needs its own put.
    write_file(tmp, bytes);
    return tmp;
  }
  std::string package(const std::vector<ZipEntry>& entries, bool stored = false) {
    // Built in env.root(), so src and pkg.zip do not land beside the launcher in env.dir().
    std::string bytes = make_package(env.root(), entries, stored);
    write_file(tmp, bytes);  // as the download left it
    return bytes;
  }
  void expect_untouched() {
    EXPECT_EQ(read_back(exe), "old launcher");
    EXPECT_EQ(read_back(record), "0.1.0");
    // The package has to survive too: in the refusals checked here it is not used up.
    EXPECT_TRUE(fs::exists(tmp));
  }
  void expect_installed(const std::string& content) {
    EXPECT_EQ(read_back(exe), content);
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(read_back(record), "0.2.0");
    // The package, the backup and the staged file are needed only during the install; none may be
    // left when it returns.
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(env.dir() / "krvn-launcher.old"));
    EXPECT_FALSE(fs::exists(env.dir() / "krvn-launcher.new"));
  }
};

struct ArchiveCase {
  const char* name;
  std::vector<ZipEntry> entries;
  std::string installed;  // empty: "zip has no krvn-launcher"
};

// The row's name in the test names and in failure messages.
void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

// Each row runs against a new fixture, so the old launcher is back in place for the next one.
class InstallFrom : public Install, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(InstallFrom, TakesOnlyTheLauncherEntry) {
  const auto& c = GetParam();
  const std::string bytes = package(c.entries);
  std::vector<std::string> statuses;
  auto result = install_package(env.dir(), put(bytes), "0.2.0",
                                [&](std::string text) { statuses.push_back(std::move(text)); });
  // The status is sent once, and the rows that end in a refusal get it too.
  EXPECT_EQ(statuses, std::vector<std::string>{"Установка…"});
  if (c.installed.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "zip has no krvn-launcher");
    expect_untouched();
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    expect_installed(c.installed);
  }
}

// The last part of the path must be the whole name, with case ignored: bin/krvn-launcher and
// KRVN-LAUNCHER count, xkrvn-launcher does not. An encrypted entry or a folder is skipped without
// ending the search, so after a locked a/krvn-launcher the open one in b/ is installed. When two
// fit, the first in the archive wins.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallFrom,
    ::testing::Values(
        ArchiveCase{
            "AtTheRoot", {{"readme.txt", "r"}, {"krvn-launcher", kElf + "new"}}, kElf + "new"},
        ArchiveCase{
            "InAFolder", {{"bin/krvn-launcher", kElf + "new in bin"}}, kElf + "new in bin"},
        ArchiveCase{"InCapitals", {{"KRVN-LAUNCHER", kElf + "caps"}}, kElf + "caps"},
        ArchiveCase{"FirstOfTwo",
                    {{"a/krvn-launcher", kElf + "first"}, {"b/krvn-launcher", kElf + "second"}},
                    kElf + "first"},
        ArchiveCase{"EncryptedOnePassedOver",
                    {{"a/krvn-launcher", kElf + "locked", true}, {"b/krvn-launcher", kElf + "open"}},
                    kElf + "open"},
        ArchiveCase{"OnlyEncrypted", {{"krvn-launcher", "locked", true}}, ""},
        ArchiveCase{
            "NamesThatOnlyContainIt",
            {{"krvn-launcher-old", "x"}, {"xkrvn-launcher", "y"}, {"krvn-launcher.exe", "z"}},
            ""},
        ArchiveCase{"FolderEntry", {{"krvn-launcher/", ""}, {"krvn-launcher/a", "a"}}, ""}),
    [](const ::testing::TestParamInfo<ArchiveCase>& info) { return std::string(info.param.name); });

struct BadEntryCase {
  const char* name;
  ZipEntry entry;
  std::string error;
};

// The row's name in the test names and in failure messages.
void PrintTo(const BadEntryCase& c, std::ostream* os) { *os << c.name; }

// These entries do match by name. Unlike the encrypted ones they are not passed over: each ends
// the install with an error of its own.
class BadLauncherEntry : public Install, public ::testing::WithParamInterface<BadEntryCase> {};

// Installed, such an entry would fail every start while the record said "up to date".
TEST_P(BadLauncherEntry, IsRefusedAndNothingChanges) {
  const auto& c = GetParam();
  const std::string bytes = package({c.entry});
  auto result = install_package(env.dir(), put(bytes), "0.2.0");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), c.error);
  expect_untouched();
  EXPECT_FALSE(fs::exists(env.dir() / "krvn-launcher.new"));
  EXPECT_FALSE(fs::exists(env.dir() / "krvn-launcher.old"));
}

// 600 MiB is 629145600 bytes, over the 512 MiB limit, though zeros pack into a small archive.
// OtherMachine differs from the accepted header only in e_machine. HeaderCutShort keeps 20 of 64
// bytes: 16 of e_ident, 2 of e_type and 2 of e_machine, so what is there is right and only the
// length is wrong.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLauncherEntry,
    ::testing::Values(
        BadEntryCase{"SymbolicLink",
                     {"krvn-launcher", "/usr/bin/true", false, true},
                     "zip entry: not a regular file"},
        BadEntryCase{"Empty", {"krvn-launcher", ""}, "zip entry: empty"},
        BadEntryCase{"SixHundredMegabytesOfZeros",
                     {"krvn-launcher", "", false, false, 600ull * 1024 * 1024},
                     "zip entry: too large: 629145600 bytes (limit 536870912)"},
        BadEntryCase{"Script", {"krvn-launcher", "#!/bin/sh\nexec true\n"},
                     "zip entry: not an executable for this system"},
        BadEntryCase{"OtherMachine", {"krvn-launcher", native_elf(EM_AARCH64) + "arm"},
                     "zip entry: not an executable for this system"},
        BadEntryCase{"HeaderCutShort", {"krvn-launcher", kElf.substr(0, 20)},
                     "zip entry: not an executable for this system"}),
    [](const ::testing::TestParamInfo<BadEntryCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(Install, EmptyArchiveAndNoArchive) {
  // A lone end-of-central-directory record, 4 bytes of signature and 18 zero bytes, is a valid zip
  // with no entries. It therefore fails for want of a launcher, while bytes that are no zip fail
  // with "zip: ".
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  auto none = install_package(env.dir(), put(empty_zip), "0.2.0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "zip has no krvn-launcher");

  auto junk = install_package(env.dir(), put("this is no archive"), "0.2.0");
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().starts_with("zip: ")) << junk.error();
  expect_untouched();
}

TEST_F(Install, DamagedEntryLeavesTheLauncherAlone) {
  std::string bytes = package({{"krvn-launcher", kElf + "new launcher bytes"}}, /*stored=*/true);
  // The text can be found because the entry is stored. Only this byte changes and the sizes stay
  // right, so the archive still opens and the entry is chosen; the mismatch comes out during
  // extraction, and the staged file must be removed again.
  bytes[bytes.find("new launcher bytes")] = 'N';  // the stored CRC no longer fits
  auto result = install_package(env.dir(), put(bytes), "0.2.0");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("extract: ")) << result.error();
  expect_untouched();
  EXPECT_FALSE(fs::exists(env.dir() / "krvn-launcher.new"));
}

TEST_F(Install, StagedNameThatIsALinkIsReplacedNotWrittenThrough) {
  const fs::path victim = env.root() / "elsewhere";
  write_file(victim, "not the launcher");
  // Written through, this link would send the new launcher's bytes into the victim, and the rename
  // would then put the link itself under the launcher's name. The victim's content and the
  // is_symlink check cover both.
  fs::create_symlink(victim, env.dir() / "krvn-launcher.new");
  const std::string bytes = package({{"krvn-launcher", kElf + "fresh"}});
  auto result = install_package(env.dir(), put(bytes), "0.2.0");
  ASSERT_TRUE(result.has_value()) << result.error();
  expect_installed(kElf + "fresh");
  EXPECT_EQ(read_back(victim), "not the launcher");
  EXPECT_FALSE(fs::is_symlink(exe));
}

TEST_F(Install, FirstInstallAndLeftOvers) {
  fs::remove(exe);
  write_file(env.dir() / "krvn-launcher.old", "stale backup");
  // The new launcher is 69 bytes, a 64-byte header and "fresh", so staging over these 10,000 bytes
  // without emptying the file would leave a tail. The stale backup must go as well, though there
  // was no launcher to back up.
  write_file(env.dir() / "krvn-launcher.new", std::string(10'000, 's'));
  const std::string bytes = package({{"krvn-launcher", kElf + "fresh"}});
  auto result = install_package(env.dir(), put(bytes), "0.2.0");
  ASSERT_TRUE(result.has_value()) << result.error();
  expect_installed(kElf + "fresh");
}

TEST_F(Install, NeverAMomentWithoutALauncher) {
  const std::string bytes = package({{"krvn-launcher", kElf + std::string(64 * 1024, 'n')}});
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  // lstat looks at the name itself, not at what a link points to. The loop runs without a pause,
  // so a gap between moving the old launcher away and the new one in has 40 installs in which to
  // be seen.
  std::thread watcher([&] {
    struct stat st {};
    while (!stop) {
      if (::lstat(exe.c_str(), &st) != 0) ++missing;
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(install_package(env.dir(), put(bytes), "0.2.0").has_value());
  }
  // Set before the join, or the watcher would never leave its loop; the count is read once the
  // thread has ended.
  stop = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
}

// The steps that put files on disk, by file name, in the order they were made.
class DurableSteps final : public common::FlushSeam {
 public:
  // steps is declared before previous_, so it already exists when this initialiser installs the
  // object as the seam. The destructor puts the former seam back, so recorders must end in the
  // reverse order of their making.
  DurableSteps() : previous_(common::set_flush_seam(this)) {}
  ~DurableSteps() override { common::set_flush_seam(previous_); }
  int fsync(int fd, const fs::path& file) override {
    // Each override notes the step and then calls the base class, so the real operation still runs
    // and its result goes back to the caller. A step is noted even if it then fails.
    steps.push_back("fsync " + file.filename().string());
    return FlushSeam::fsync(fd, file);
  }
  int sync_folder(const fs::path& folder) override {
    steps.push_back("sync_folder " + folder.filename().string());
    return FlushSeam::sync_folder(folder);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    steps.push_back("rename " + from.filename().string() + " " + to.filename().string());
    return FlushSeam::rename(from, to);
  }
  int unlink(const fs::path& file) override {
    steps.push_back("unlink " + file.filename().string());
    return FlushSeam::unlink(file);
  }
  std::vector<std::string> steps;

 private:
  FlushSeam* previous_;
};

// The package is gone before the new launcher is synced, so none of its pages has to reach the
// disk first; the new launcher is on disk before it takes the launcher's name, and that name
// before the version record.
TEST_F(Install, ThePackageGoesBeforeTheNewLauncherIsMadeDurable) {
  const std::string bytes = package({{"krvn-launcher", kElf + "new"}});
  // Made after the package is built, so the list starts with the install's own steps.
  DurableSteps seam;
  ASSERT_TRUE(install_package(env.dir(), put(bytes), "0.2.0").has_value());
  // Stops the test before begin() + 4 could pass the end. Only the first four steps are compared;
  // what follows them is left open.
  ASSERT_GE(seam.steps.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(seam.steps.begin(), seam.steps.begin() + 4),
      (std::vector<std::string>{"unlink update.tmp", "fsync krvn-launcher.new",
                                "rename krvn-launcher.new krvn-launcher", "sync_folder app"}));
  expect_installed(kElf + "new");
}

TEST_F(Install, BackupThatCannotBeMadeStopsBeforeTheSwap) {
  fs::remove(exe);
  // The folder is not empty, so it cannot simply be removed or replaced by a rename.
  // expect_untouched does not fit here, as it reads the launcher as a file, so the folder and the
  // record are checked directly.
  fs::create_directories(exe / "inside");  // not a file: neither linked nor copied
  const std::string bytes = package({{"krvn-launcher", kElf + "new"}});
  auto result = install_package(env.dir(), put(bytes), "0.2.0");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("rename old: ")) << result.error();
  EXPECT_TRUE(fs::is_directory(exe / "inside"));
  EXPECT_EQ(read_back(record), "0.1.0");
}

TEST_F(Install, UnwritableVersionRecordStillCountsAsInstalled) {
  fs::remove(record);
  // A folder with something in it can neither be opened for writing nor replaced by renaming a
  // file onto it, so writing the record is bound to fail.
  fs::create_directories(record / "x");
  const std::string bytes = package({{"krvn-launcher", kElf + "new"}});
  ASSERT_TRUE(install_package(env.dir(), put(bytes), "0.2.0").has_value());
  EXPECT_EQ(read_back(exe), kElf + "new");
  EXPECT_TRUE(fs::is_directory(record));
  // By then the launcher has been swapped, so the failure goes to the log and the result stays a
  // success.
  const std::string log = read_back(env.dir() / "bootstrap.log");
  EXPECT_NE(log.find("install: cannot write launcher.version: "), std::string::npos) << log;
}

TEST_F(Install, GateKeepsTheSwapWhole) {
  const std::string bytes = package({{"krvn-launcher", kElf + "new"}});
  int begun = 0, ended = 0;
  // The first callable asks for leave to swap, the second marks the end. When leave is refused the
  // end is not called, so the counts are 1 and 0 and the old launcher stays.
  InstallGate refusing{[&] {
                         ++begun;
                         return false;
                       },
                       [&] { ++ended; }};
  auto refused = install_package(env.dir(), put(bytes), "0.2.0", {}, refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kInstallRefused);
  EXPECT_EQ(read_back(exe), "old launcher");
  EXPECT_EQ(std::pair(begun, ended), std::pair(1, 0));

  // Read inside the end callback, as a check after the return could not show that the new launcher
  // was in place before the gate was let go.
  bool exe_new_at_end = false;
  InstallGate granting{[&] {
                         ++begun;
                         return true;
                       },
                       [&] {
                         ++ended;
                         exe_new_at_end = read_back(exe) == kElf + "new";
                       }};
  ASSERT_TRUE(install_package(env.dir(), put(bytes), "0.2.0", {}, granting).has_value());
  // The counts go on from the refused attempt: two begun, one ended.
  EXPECT_EQ(std::pair(begun, ended), std::pair(2, 1));
  EXPECT_TRUE(exe_new_at_end);
}

TEST(StaleBackup, RemovedOnlyOnceTheLauncherIsInPlace) {
  UpdateEnv env;
  const fs::path exe = env.dir() / "krvn-launcher";
  const fs::path backup = env.dir() / "krvn-launcher.old";
  write_file(backup, "stale");
  // The result tells whether a backup was removed, not whether the folder is in order.
  EXPECT_FALSE(remove_stale_backup(env.dir()));  // no launcher: the backup is all there is
  EXPECT_TRUE(fs::exists(backup));

  fs::create_directories(exe);
  EXPECT_FALSE(remove_stale_backup(env.dir()));  // a folder is no launcher either
  EXPECT_TRUE(fs::exists(backup));

  // The folder is empty, so a plain remove is enough to free the name for a real file.
  fs::remove(exe);
  write_file(exe, "current");
  EXPECT_TRUE(remove_stale_backup(env.dir()));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(read_back(exe), "current");
  // The backup is already gone, so a second call has nothing to remove and returns false.
  EXPECT_FALSE(remove_stale_backup(env.dir()));
}

TEST(RestoreBackup, OnlyWhenTheLauncherIsMissing) {
  UpdateEnv env;
  const fs::path exe = env.dir() / "krvn-launcher";
  const fs::path backup = env.dir() / "krvn-launcher.old";
  // Neither a launcher nor a backup exists, so there is nothing to restore.
  EXPECT_FALSE(restore_launcher_backup(env.dir()));

  write_file(backup, "previous");
  EXPECT_TRUE(restore_launcher_backup(env.dir()));
  EXPECT_EQ(read_back(exe), "previous");
  // The backup is moved, not copied, so its name is free again afterwards.
  EXPECT_FALSE(fs::exists(backup));

  write_file(backup, "older");
  // A launcher that is present wins over the backup, which is neither used nor deleted here;
  // deleting it is left to remove_stale_backup.
  EXPECT_FALSE(restore_launcher_backup(env.dir()));
  EXPECT_EQ(read_back(exe), "previous");
  EXPECT_TRUE(fs::exists(backup));
}

}  // namespace
}  // namespace krvn::bootstrap::update
