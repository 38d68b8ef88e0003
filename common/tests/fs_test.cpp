/*
 * Runs the file helpers against a real folder that each FsTest case gets for itself and loses
 * afterwards. The tests plant a starting state, call a helper, then check both its result and what
 * is left on disk, often with the folder's list of names, where a forgotten temporary would show
 * up. Tests whose table rows plant their own state clear it at the start of every round, so the
 * rows do not depend on each other.
 */
#include "common/fs.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace krvn::common {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // name only after the call.
    std::string pattern = (stdfs::temp_directory_path() / "krvn-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  static void put(const stdfs::path& p, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next step of a test.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Names in the folder, to see that no temporary is left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  }

  stdfs::path dir_;
};

TEST(OsErrorText, SystemTextAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");

  EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  // A generic-category code counts as an errno too and gets its number; the future category's code
  // below does not, so its message stands alone.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)),
            "Is a directory (os error 21)");
  const auto other = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(os_error_text(other), other.message());
}

TEST_F(FsTest, AtomicWriteCreatesAndReplaces) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(atomic_write(target, "first version, longer"));
  EXPECT_EQ(read_file(target).value(), "first version, longer");

  // Explicit length 4, since a plain literal would end at the zero byte. Being shorter than the
  // first text, it would also show a tail left from the old content.
  ASSERT_TRUE(atomic_write(target, std::string("2\0nd", 4)));
  EXPECT_EQ(read_file(target).value(), std::string("2\0nd", 4));

  ASSERT_TRUE(atomic_write(target, ""));
  EXPECT_EQ(read_file(target).value(), "");
  EXPECT_EQ(names(), std::set<std::string>{"settings.json"});
}

TEST_F(FsTest, ConcurrentAtomicWritesOfOneTargetNeverMix) {
  const stdfs::path target = dir_ / "user.json";
  // Each text is one repeated letter, 64 KiB long, so a file mixed from both writers would equal
  // neither.
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  auto writer = [&](const std::string& bytes) {
    for (int i = 0; i < 50; ++i) {
      if (!atomic_write(target, bytes)) return false;
    }
    return true;
  };
  auto first = std::async(std::launch::async, writer, std::cref(a));
  auto second = std::async(std::launch::async, writer, std::cref(b));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  auto text = read_file(target);
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == a || *text == b);
  EXPECT_EQ(names(), std::set<std::string>{"user.json"});
}

TEST_F(FsTest, AtomicWriteOverwritesAStaleTemporary) {
  const auto target = dir_ / "store.json";
  // Longer than "new", so a temporary reused without emptying it would leave a tail in the result.
  put(dir_ / "store.json.part", "left over by a crash, much longer than the new text");
  ASSERT_TRUE(atomic_write(target, "new", ".part"));
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(names(), std::set<std::string>{"store.json"});
}

TEST_F(FsTest, AtomicWriteNeedsTheParentFolder) {
  // atomic_write reports a missing parent rather than creating it, so callers have to make the
  // folder first.
  const auto result = atomic_write(dir_ / "missing" / "file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
}

TEST_F(FsTest, AtomicWriteFailureRemovesTheTemporary) {
  // Renaming a file over a non-empty folder fails after the temporary was written.
  const auto target = dir_ / "folder";
  stdfs::create_directory(target);
  put(target / "inside", "keep");
  const auto result = atomic_write(target, "x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
  EXPECT_EQ(names(), std::set<std::string>{"folder"});
  EXPECT_EQ(read_file(target / "inside").value(), "keep");
}

TEST_F(FsTest, AtomicWriteRefusesSuffixesThatBreakAtomicity) {
  const auto target = dir_ / "data";
  put(target, "old");
  // An empty suffix makes the temporary the target itself, so writing it would destroy the old
  // bytes before any rename; "/../x" gives data/../x, a path through data instead of a name next
  // to it.
  for (const char* suffix : {"", "/../x"}) {
    SCOPED_TRACE(suffix);
    const auto result = atomic_write(target, "new", suffix);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid argument (os error 22)");
  }
  EXPECT_EQ(read_file(target).value(), "old");
  EXPECT_EQ(names(), std::set<std::string>{"data"});
}

// A link planted at the temporary's name neither receives the write nor stops it: the link
// goes and the file is written in its place.
TEST_F(FsTest, AtomicWriteReplacesALinkAtTheTemporaryWithoutFollowingIt) {
  const auto target = dir_ / "data";
  const auto elsewhere = dir_ / "elsewhere";
  put(elsewhere, "untouched");
  stdfs::create_symlink(elsewhere, dir_ / "data.tmp");
  EXPECT_TRUE(atomic_write(target, "new"));
  EXPECT_EQ(read_file(elsewhere).value(), "untouched");
  // Refusing links proves that data is a file of its own: had the planted link been renamed into
  // place, this read would fail.
  EXPECT_EQ(read_file(target, {.follow_links = false}).value(), "new");
  EXPECT_EQ(names(), (std::set<std::string>{"data", "elsewhere"}));
}

// Whatever stands at a file's name of ours, what is outside never changes: a file of one name
// is kept (or made anew), anything else is replaced by a new empty file, a folder is an error.
TEST_F(FsTest, OwnFilesAreNeverWrittenThroughALinkOrASecondName) {
  const auto outside = dir_ / "outside";
  struct Case {
    const char* name;
    void (*plant)(const stdfs::path& at, const stdfs::path& outside);
    // Passed to open_own_file: true keeps the bytes of an ordinary file, false starts it empty.
    bool keep;
    std::optional<std::string> kept;  // what the opened file holds; none: the open fails
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, true, ""},
      {"a file, kept", [](auto& at, auto&) { put(at, "resume me"); }, true, "resume me"},
      {"a file, made anew", [](auto& at, auto&) { put(at, "old"); }, false, ""},
      {"a link to a file", [](auto& at, auto& out) { stdfs::create_symlink(out, at); }, true, ""},
      {"a dangling link",
       [](auto& at, auto& out) { stdfs::create_symlink(out.string() + ".new", at); }, true, ""},
      {"a second name of a file", [](auto& at, auto& out) { stdfs::create_hard_link(out, at); },
       true, ""},
      {"a pipe", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, true, ""},
      {"a folder", [](auto& at, auto&) { stdfs::create_directories(at / "x"); }, true,
       std::nullopt},
      {"a folder, made anew", [](auto& at, auto&) { stdfs::create_directories(at / "x"); }, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = dir_ / "own.part";
    // Clears whatever kind of entry the last round left. remove_all deletes a link itself, not
    // what it points to.
    stdfs::remove_all(at);
    put(outside, "outside bytes");
    c.plant(at, outside);
    UniqueFd fd(open_own_file(at, c.keep));
    ASSERT_EQ(fd.get() >= 0, c.kept.has_value()) << os_error_text(errno);
    EXPECT_EQ(read_file(outside).value(), "outside bytes");
    // Opening a dangling link with O_CREAT would create the file it points to; this name is where
    // that would show.
    EXPECT_FALSE(stdfs::exists(outside.string() + ".new"));
    if (!c.kept) continue;
    // Goes to the end so that the added byte follows what was kept: "resume me" must read back as
    // "resume me+", an emptied file as "+".
    ASSERT_GE(::lseek(fd.get(), 0, SEEK_END), 0);
    ASSERT_EQ(write_all(fd.get(), "+"), 0);
    EXPECT_EQ(read_file(outside).value(), "outside bytes");
    struct stat st {};
    // lstat looks at the entry itself, so a link would fail S_ISREG, and a link count of 1 rules
    // out a second name sharing the bytes.
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
    EXPECT_EQ(read_file(at).value(), *c.kept + "+");
  }
}

// Folders made under a root follow no link out of it; links that stay inside are fine.
TEST_F(FsTest, FoldersUnderARootStayInsideIt) {
  const auto root = dir_ / "root";
  const auto outside = dir_ / "outside";
  struct Case {
    const char* name;
    void (*plant)(const stdfs::path& root, const stdfs::path& outside);
    bool inside;
  };
  // Every row is tried with root/a/b/c. A relative target is resolved from the link's own folder,
  // so ../outside at root/a leads to the sibling of root.
  const std::vector<Case> cases = {
      {"nothing there yet", [](auto&, auto&) {}, true},
      {"folders there", [](auto& r, auto&) { stdfs::create_directories(r / "a/b"); }, true},
      {"a link to a folder inside",
       [](auto& r, auto&) {
         stdfs::create_directories(r / "store");
         stdfs::create_symlink(r / "store", r / "a");
       },
       true},
      {"a link out", [](auto& r, auto& o) { stdfs::create_symlink(o, r / "a"); }, false},
      {"a link out, deeper",
       [](auto& r, auto& o) {
         stdfs::create_directories(r / "a");
         stdfs::create_symlink(o, r / "a/b");
       },
       false},
      {"a relative link up and out",
       [](auto& r, auto&) { stdfs::create_symlink("../outside", r / "a"); }, false},
      {"a dangling link out",
       [](auto& r, auto& o) { stdfs::create_symlink(o / "missing", r / "a"); }, false},
      {"a file on the way", [](auto& r, auto&) { put(r / "a", "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root);
    stdfs::remove_all(outside);
    stdfs::create_directories(root);
    stdfs::create_directories(outside);
    c.plant(root, outside);
    // Asked before make_folders_inside runs, so folders_inside has to accept a path whose last
    // folders do not exist yet.
    EXPECT_EQ(folders_inside(root, root / "a/b/c").has_value(), c.inside);
    const auto made = make_folders_inside(root, root / "a/b/c");
    EXPECT_EQ(made.has_value(), c.inside) << (made ? "" : made.error());
    // Matters most for the refused rows: a refusal that came after creating b or c through the
    // link would leave them here.
    EXPECT_TRUE(stdfs::is_empty(outside)) << "made outside the root";
    if (c.inside) {
      EXPECT_TRUE(stdfs::is_directory(root / "a/b/c"));
    }
  }
  // The root itself may be a link, and the root is inside itself.
  stdfs::create_symlink(root, dir_ / "root-link");
  EXPECT_TRUE(make_folders_inside(dir_ / "root-link", dir_ / "root-link"));
  EXPECT_TRUE(make_folders_inside(dir_ / "root-link", dir_ / "root-link/x"));
  EXPECT_FALSE(folders_inside(root, dir_ / "elsewhere"));
}

TEST_F(FsTest, ReadFileErrorsKeepTheirCode) {
  const auto missing = read_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(os_error_text(missing.error()), "No such file or directory (os error 2)");

  const auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST_F(FsTest, ReadFileReadsEveryByte) {
  std::string big(200 * 1024, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values, zero and newline among them, in each 256
  // steps.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put(dir_ / "big", big);
  EXPECT_EQ(read_file(dir_ / "big").value(), big);
  // Files whose size is not known up front.
  EXPECT_FALSE(read_file("/proc/self/status").value().empty());
}

// What sits where a stored file should be: a FIFO must not hang the reader, a device must not
// be read without end, a file over the limit is not read whole.
TEST_F(FsTest, ReadFileReadsOnlyRegularFilesOfASaneSize) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", dir_ / "zero");
  put(dir_ / "real", "0123456789");
  stdfs::create_symlink(dir_ / "real", dir_ / "link");

  struct Case {
    std::string name;
    stdfs::path path;
    ReadLimits limits;
    std::optional<std::error_condition> error;  // nullopt: read
  };
  // The table holds error conditions, so the helper's own code is turned into its default
  // condition to fit beside the errc ones.
  const auto not_regular = not_regular_file_error().default_error_condition();
  const auto too_large = std::make_error_condition(std::errc::file_too_large);
  // Expected when a link is refused: the /dev/zero row then fails for the link, not for the device
  // behind it.
  const auto loop = std::make_error_condition(std::errc::too_many_symbolic_link_levels);
  // max_bytes is inclusive: 10 bytes pass a limit of 10 and fail one of 9. For /proc/self/status
  // the limit has to be caught while reading, since its reported size is 0.
  const Case cases[] = {
      {"fifo", dir_ / "fifo", {}, not_regular},
      {"link to /dev/zero", dir_ / "zero", {}, not_regular},
      {"link to /dev/zero, links refused", dir_ / "zero", {.follow_links = false}, loop},
      {"link to a file", dir_ / "link", {}, std::nullopt},
      {"link to a file, links refused", dir_ / "link", {.follow_links = false}, loop},
      {"exactly the limit", dir_ / "real", {.max_bytes = 10}, std::nullopt},
      {"one byte over", dir_ / "real", {.max_bytes = 9}, too_large},
      {"size unknown up front, over", "/proc/self/status", {.max_bytes = 16}, too_large},
  };
  for (const Case& c : cases) {
    const auto read = read_file(c.path, c.limits);
    if (!c.error) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, "0123456789") << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error() == *c.error) << c.name << ": " << read.error().message();
    // Each refusal above counts as an unreadable entry, while the checks at the end show that a
    // missing file and a folder do not.
    EXPECT_TRUE(is_unreadable_entry(read.error())) << c.name;
  }
  EXPECT_EQ(os_error_text(not_regular_file_error()), "not a regular file");
  EXPECT_FALSE(is_unreadable_entry(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_FALSE(is_unreadable_entry(std::make_error_code(std::errc::is_a_directory)));
}

}  // namespace
}  // namespace krvn::common
