// Links and other entries planted in the install folder by someone else: a real install against
// a local server writes nothing outside the install folder, and ends in Error where it cannot
// keep its index.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "launcher/tests/api/http_test_util.hpp"
#include "testing/http_server.hpp"
#include "updater/download_phase.hpp"
#include "updater/index.hpp"
#include "updater_fixture.hpp"

namespace krvn::updater_test {
namespace {

namespace fs = std::filesystem;

// Byte i is (31 * i + salt) % 251, so salt 1 gives 1, 32, 63 and so on, the same on every run. Two
// salts below 251 differ at every position, so one file's bytes can't pass for the other's.
std::string content(std::size_t size, unsigned salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + salt) % 251);
  return out;
}

// The constructor serves both files and fills the shared record once. The test rebuilds the
// folders and the record's changing parts for each case, but reuses the served bytes and
// `effective`.
class PlantedLinks : public UpdaterTest {
 protected:
  PlantedLinks() {
    testing::bypass_proxies(home);
    outside = home.path() / "outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "victim") << "the victim's own bytes";
    fs::create_directories(install_dir / "res");
    // One file past the size settled in batches, one within it: both ways of settling.
    files = {{"res/c.bin", content(200000, 1)}, {"d.bin", content(3000, 2)}};
    api::Manifest effective;
    effective.version = "2";
    for (const auto& [path, bytes] : files) {
      server.serve_bytes("/" + path, bytes);
      // Size and digest come from the very bytes the server hands out, so a finished download has
      // to match its manifest entry.
      effective.files.push_back({path, bytes.size(), sha256_hex(bytes), server.base_url() + "/" + path});
    }
    effective.total_size = api::sum_sizes(effective.files);
    with_shared([&](updater::UpdaterShared& s) {
      s.effective = effective;
      s.manifest = effective;
      s.pending = effective.files;
      s.state = UpdateState::of(Kind::NotInstalled);
    });
  }

  testing::TestServer server;
  fs::path outside;
  std::map<std::string, std::string> files;
};

struct LinkCase {
  const char* name;
  // Runs on freshly made folders, before the snapshot of `outside`, so whatever it does there
  // counts as the starting point.
  std::function<void(const fs::path& install, const fs::path& outside)> plant;
  bool ready;  // else Error
};

TEST_F(PlantedLinks, NothingOutsideChangesAndAnUnsavedIndexIsAnError) {
  const std::vector<LinkCase> cases = {
      {"partial file linked to an outside file",
       [](auto& in, auto& out) { fs::create_symlink(out / "victim", in / "res/c.bin.part"); }, true},
      {"small partial file linked to an outside file",
       [](auto& in, auto& out) { fs::create_symlink(out / "victim", in / "d.bin.part"); }, true},
      {"partial file linked to a missing outside name",
       [](auto& in, auto& out) { fs::create_symlink(out / "new", in / "res/c.bin.part"); }, true},
      {"partial file a second name of an outside file",
       [](auto& in, auto& out) { fs::create_hard_link(out / "victim", in / "res/c.bin.part"); },
       true},
      {"a pipe at the partial file's name",
       [](auto& in, auto&) { ASSERT_EQ(::mkfifo((in / "d.bin.part").c_str(), 0644), 0); }, true},
      {"target linked to an outside file",
       [](auto& in, auto& out) { fs::create_symlink(out / "victim", in / "res/c.bin"); }, true},
      {"client folder linked to an outside folder",
       [](auto& in, auto& out) {
         // `fs::remove` takes only an empty folder, which "res" still is here; the name must be
         // free before the link can take it.
         fs::remove(in / "res");
         fs::create_symlink(out / "folder", in / "res");
       },
       false},
      {"client folder linked to a folder inside",
       [](auto& in, auto&) {
         fs::remove(in / "res");
         fs::create_directories(in / "store");
         // The link stays within the install folder, so this one is expected to finish. The later
         // `lstat` of "res/c.bin" follows "res" and judges only the last name.
         fs::create_symlink(in / "store", in / "res");
       },
       true},
      {"index temporary linked to an outside file",
       [](auto& in, auto& out) { fs::create_symlink(out / "victim", in / "installed.json.tmp"); },
       true},
      {"index linked to an outside file",
       [](auto& in, auto& out) { fs::create_symlink(out / "victim", in / "installed.json"); }, true},
      {"index temporary a folder: the index cannot be saved",
       [](auto& in, auto&) { fs::create_directories(in / "installed.json.tmp/kept"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` deletes a planted link itself and doesn't follow it, so clearing the last case
    // leaves its target alone.
    fs::remove_all(install_dir);
    fs::create_directories(install_dir / "res");
    fs::remove_all(outside);
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "victim") << "the victim's own bytes";
    c.plant(install_dir, outside);
    const auto before = testing::tree_snapshot(outside);
    with_shared([&](updater::UpdaterShared& s) {
      // The folder was just emptied, so an index kept in memory from the case before would name
      // files that are gone. The pending list is refilled for the same reason.
      s.index = {};
      s.pending = s.effective->files;
      s.state = UpdateState::of(Kind::NotInstalled);
    });

    // Cases meant to end in Error must start too: their failure shows only in the state once the
    // job is idle.
    ASSERT_TRUE(run_task(updater::start_download(up)).has_value());
    wait_idle();
    // Compared before the branch on `ready`, so a failed install is held to it as well.
    EXPECT_EQ(testing::tree_snapshot(outside), before) << "written outside the install folder";
    const UpdateState end = state();
    if (!c.ready) {
      EXPECT_EQ(end.kind, Kind::Error) << end.debug();
      continue;
    }
    EXPECT_EQ(end, UpdateState::of(Kind::Ready)) << end.debug();
    if (!(end == UpdateState::of(Kind::Ready))) continue;
    struct stat st {};
    // `lstat` and not `stat`, which would follow a link left here and report the regular file
    // behind it.
    EXPECT_EQ(::lstat((install_dir / "installed.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "installed.json is no file of its own";
    const auto index = updater::load_index(install_dir);
    EXPECT_EQ(index.files.size(), files.size());
    for (const auto& [path, bytes] : files) {
      EXPECT_EQ(::lstat((install_dir / path).c_str(), &st), 0) << path;
      // A link count of 1 rules out a hard link: a target that still shared its data with the
      // outside file would count 2.
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << path << " is no file of its own";
      EXPECT_EQ(read(path), bytes) << path;
      // `symlink_status` sees the link itself; a plain `exists` on the path would call a dangling
      // link absent and miss a leftover.
      EXPECT_FALSE(fs::exists(fs::symlink_status(install_dir / (path + ".part")))) << path;
    }
  }
}

}  // namespace
}  // namespace krvn::updater_test
