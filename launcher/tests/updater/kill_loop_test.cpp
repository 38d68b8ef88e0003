// The real install killed at random points: a child runs the download (its transfers, the
// batches and flushes, the index saves and the job's end) against a local server, and after
// every SIGKILL "installed.json" names only files whose recorded bytes are on disk, never a
// partial file, and the next start finishes the install. KRVN_INSTALL_KILLS sets the number
// of kills (a few by default; hundreds by hand), KRVN_INSTALL_SEED the random seed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "launcher/tests/api/http_test_util.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "updater/index.hpp"

extern char** environ;

namespace krvn::updater {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string sha256_hex(std::string_view bytes) {
  common::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

unsigned env_number(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<unsigned>(std::strtoul(value, nullptr, 10))
                                            : fallback;
}

// A child started with its stdout on a pipe the test reads without waiting.
struct Child {
  pid_t pid = -1;
  std::unique_ptr<common::UniqueFd> out;
  std::string said;

  void read_said() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out->get(), buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The exit status once it ended.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    read_said();
    return status;
  }
};

Child spawn_child(std::vector<std::string> args) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  child.out = std::make_unique<common::UniqueFd>(pipe_ends[0]);
  ::fcntl(child.out->get(), F_SETFL, O_NONBLOCK);
  return child;
}

// Empty when the entry went meanwhile (a thread or the child ended).
std::string read_text(const fs::path& path) { return common::read_file(path).value_or(""); }

// A string of the child's memory, read the way a debugger does (the test is its parent).
std::string child_string(pid_t pid, unsigned long address) {
  common::UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY));
  char buffer[512] = {};
  if (mem.get() < 0 || ::pread(mem.get(), buffer, sizeof buffer - 1, static_cast<off_t>(address)) <= 0) {
    return {};
  }
  return buffer;
}

// What the child was doing when it was killed, from what its threads were blocked in and the
// files it held open: a sample per kill, several points at once when threads differ.
std::set<std::string> points_of(const Child& child) {
  const fs::path proc = "/proc/" + std::to_string(child.pid);
  std::map<long, std::string> fds;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    fds[std::stol(it->path().filename().string())] = fs::read_symlink(it->path(), ec).string();
  }
  auto kind_of = [](const std::string& name) -> std::string {
    if (name.ends_with(".part")) return "part";
    if (name.ends_with("installed.json.tmp") || name.ends_with("installed.json")) return "index";
    return "other";
  };
  std::set<std::string> out;
  for (const auto& [fd, name] : fds) {
    if (kind_of(name) == "part") out.insert("a transfer (a partial file open)");
    if (kind_of(name) == "index") out.insert("an index save");
  }
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream fields(read_text(it->path() / "syscall"));
    long nr = -1;
    std::string first;
    fields >> first;
    if (first.empty() || first == "running") continue;
    nr = std::stol(first);
    std::vector<unsigned long> args;
    for (std::string a; args.size() < 6 && fields >> a;) args.push_back(std::stoul(a, nullptr, 16));
    if (args.size() < 6) continue;
    auto fd_kind = [&](unsigned long fd) {
      auto found = fds.find(static_cast<long>(fd));
      return found == fds.end() ? std::string("other") : kind_of(found->second);
    };
    switch (nr) {
      case 1:   // write
      case 18:  // pwrite64
        if (fd_kind(args[0]) == "part") out.insert("a transfer (a write)");
        if (fd_kind(args[0]) == "index") out.insert("an index save");
        break;
      case 74:  // fsync
      case 75:  // fdatasync
        if (fd_kind(args[0]) == "part") out.insert("a file's flush");
        if (fd_kind(args[0]) == "index") out.insert("an index save");
        if (fd_kind(args[0]) == "other") out.insert("a folder's flush");
        break;
      case 306:  // syncfs
        out.insert("a batch's flush");
        break;
      case 82:   // rename
      case 264:  // renameat
      case 316: {  // renameat2
        const std::string from = child_string(child.pid, nr == 82 ? args[0] : args[1]);
        out.insert(kind_of(from) == "index" ? std::string("an index save") : "a rename");
        break;
      }
      case 87:   // unlink
      case 263:  // unlinkat
        out.insert("a deletion");
        break;
      default:
        break;
    }
  }
  if (child.said.find("planned") == std::string::npos) out.insert("start-up or the plan");
  if (child.said.find("end\n") != std::string::npos) out.insert("the job's end");
  if (child.said.find("state ") != std::string::npos) out.insert("after the job's end");
  return out;
}

class InstallKills : public ::testing::Test {
 protected:
  InstallKills() {
    testing::bypass_proxies(home);
    std::mt19937 random(7);
    // A few hundred small files in a few folders, settled in batches, and a few large ones,
    // each flushed on its own.
    for (int i = 0; i < 300; ++i) {
      add("res/s" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin",
          std::uniform_int_distribution<std::size_t>(100, 9000)(random), random);
    }
    for (int i = 0; i < 3; ++i) add("res/big" + std::to_string(i) + ".pkg", 3'000'000, random);
    std::ofstream out(listing);
    for (const auto& f : files) out << f.path << ' ' << f.size << ' ' << f.sha256 << ' ' << f.url << '\n';
  }

  void add(std::string path, std::size_t size, std::mt19937& random) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    server.serve_bytes("/" + path, bytes);
    files.push_back({path, bytes.size(), sha256_hex(bytes), server.base_url() + "/" + path});
  }

  Child start(const fs::path& dir, const std::string& mode, unsigned seed) {
    return spawn_child({KRVN_INSTALL_CHILD, dir.string(), "install", listing.string(), mode,
                        std::to_string(seed)});
  }

  // What any moment may leave: an index that is whole when there, naming only manifest files
  // whose recorded bytes are on disk, never a partial file.
  void check_recorded(const fs::path& dir) {
    if (fs::exists(dir / "installed.json")) {
      auto text = common::read_file(dir / "installed.json");
      ASSERT_TRUE(text.has_value());
      auto parsed = parse_index(*text);
      ASSERT_TRUE(parsed.has_value()) << "installed.json torn: " << parsed.error();
    }
    const LocalIndex index = load_index(dir);
    for (const auto& [path, recorded] : index.files) {
      EXPECT_FALSE(path.ends_with(".part")) << path;
      auto listed = std::find_if(files.begin(), files.end(),
                                 [&](const api::ManifestFile& f) { return f.path == path; });
      ASSERT_NE(listed, files.end()) << "recorded, never listed: " << path;
      EXPECT_EQ(recorded.sha256, listed->sha256) << path;
      auto bytes = common::read_file(dir / path);
      ASSERT_TRUE(bytes.has_value()) << "recorded, missing: " << path;
      EXPECT_EQ(bytes->size(), recorded.size) << path;
      EXPECT_EQ(sha256_hex(*bytes), recorded.sha256) << "recorded, other bytes: " << path;
    }
  }

  // The start after the kills finishes: Ready, every file in place and recorded, no partial
  // file left.
  void check_finishes(const fs::path& dir, unsigned seed) {
    Child child = start(dir, "plain", seed);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << child.said;
    const LocalIndex index = load_index(dir);
    EXPECT_EQ(index.version, std::optional<std::string>("2"));
    EXPECT_EQ(index.files.size(), files.size());
    check_recorded(dir);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_FALSE(it->path().string().ends_with(".part")) << it->path();
    }
  }

  testing::TempHome home;
  testing::TestServer server;
  std::vector<api::ManifestFile> files;
  fs::path listing = home.path() / "files.txt";
};

TEST_F(InstallKills, EveryKillLeavesOnlyRecordedBytesAndTheNextStartFinishes) {
  const unsigned kills = env_number("KRVN_INSTALL_KILLS", 9);
  const unsigned seed = env_number("KRVN_INSTALL_SEED", 20261217);
  std::mt19937 random(seed);
  std::cout << "seed " << seed << ", " << kills << " kills\n";

  // One install to its end sets the span the kills are spread over.
  const fs::path measured = home.path() / "measured";
  const auto began = Clock::now();
  ASSERT_NO_FATAL_FAILURE(check_finishes(measured, seed));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);

  const std::vector<std::string> modes = {"plain", "stops", "verify"};
  std::map<std::string, unsigned> reached;
  std::map<std::string, unsigned> by_mode;
  unsigned done = 0;
  unsigned ended_first = 0;
  for (unsigned streak = 0; done < kills; ++streak) {
    SCOPED_TRACE("streak " + std::to_string(streak));
    const fs::path dir = home.path() / "client";
    fs::remove_all(dir);
    // Up to three kills in a row, each start resuming what the one before left.
    for (int k = 0; k < 3 && done < kills; ++k) {
      const std::string& mode = modes[random() % modes.size()];
      Child child = start(dir, mode, static_cast<unsigned>(random()));
      // A start that resumes has less left to do: its kill comes sooner.
      const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(
          0, static_cast<long>(span.count() * 6 / 5 / (k + 1)))(random));
      std::this_thread::sleep_for(delay);
      child.read_said();
      const std::set<std::string> points = points_of(child);
      ::kill(child.pid, SIGKILL);
      const int status = child.wait();
      if (!WIFSIGNALED(status)) {
        ++ended_first;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << child.said;
      } else {
        ++done;
        ++by_mode[mode];
        for (const auto& p : points) ++reached[p];
      }
      ASSERT_NO_FATAL_FAILURE(check_recorded(dir)) << "after a kill in " << mode;
    }
    ASSERT_NO_FATAL_FAILURE(check_finishes(dir, streak));
  }

  std::cout << "kills " << done << " (ended before the kill: " << ended_first << "), span "
            << span.count() / 1000 << " ms\n";
  for (const auto& [mode, n] : by_mode) std::cout << "  in " << mode << ": " << n << "\n";
  for (const auto& [point, n] : reached) std::cout << "  " << point << ": " << n << "\n";
}

// The launcher ending while runtime tasks save the index: the tasks stop before exit destroys
// what they use (AddressSanitizer would end the child otherwise), and the index is whole.
TEST(IndexSaves, EndWithTheProgramWhileTasksSave) {
  testing::TempHome home;
  const auto dir = home.path() / "client";
  fs::create_directories(dir);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Child child = spawn_child({KRVN_INSTALL_CHILD, dir.string(), "exit"});
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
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
