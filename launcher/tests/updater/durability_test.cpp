// Real download jobs against a local content server, every step of their file pipeline seen
// through the flush seam: the order of the flushes, the states a power loss could leave, a
// failing flush of each kind, and stops that do not wait for the disk.
#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "flush_log.hpp"
#include "testing/http_server.hpp"
#include "updater/control.hpp"
#include "updater/download_file.hpp"
#include "updater/download_phase.hpp"
#include "updater/index.hpp"
#include "updater/index_saver.hpp"
#include "updater/status.hpp"
#include "updater_fixture.hpp"

namespace krvn::updater_test {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(std::size_t size, unsigned salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + 7 + salt) % 251);
  return out;
}

// Small files (settled in batches) in the install folder and in a sub-folder, and large ones
// (each flushed on its own) in another sub-folder.
const std::vector<std::pair<std::string, std::size_t>> kFiles = {
    {"top.bin", 1500},        {"sub/a.bin", 1000},      {"sub/b.bin", 3000},
    {"sub/empty.bin", 0},     {"big/d.bin", 300000},    {"big/e.bin", 200000},
};

class Durability : public UpdaterTest {
 protected:
  Durability() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      home.set_env(name, std::nullopt);
    }
    home.set_env("no_proxy", "*");
    unsigned salt = 0;
    for (const auto& [path, size] : kFiles) {
      contents_[path] = bytes_of(size, ++salt);
      const std::string url_path = "/f/" + path;
      server_.on("GET", url_path, [content = contents_[path]](const httplib::Request&,
                                                              httplib::Response& res) {
        res.set_content(content, "application/octet-stream");
      });
    }
  }

  api::ManifestFile file(const std::string& path) const {
    api::ManifestFile f = manifest_file(path, contents_.at(path));
    f.url = server_.base_url() + "/f/" + path;
    return f;
  }

  // A plan of `paths` (all of them when none) over the index on disk: what it does not record
  // is pending.
  void plan(std::vector<std::string> paths = {}) {
    if (paths.empty()) {
      for (const auto& [path, size] : kFiles) paths.push_back(path);
    }
    api::Manifest effective;
    effective.version = "2";
    for (const auto& path : paths) effective.files.push_back(file(path));
    effective.total_size = api::sum_sizes(effective.files);
    with_shared([&](updater::UpdaterShared& s) {
      s.index = updater::load_index(install_dir);
      s.effective = effective;
      s.manifest = effective;
      s.pending.clear();
      for (const auto& f : effective.files) {
        if (!updater::index_matches(s.index.files, f)) s.pending.push_back(f);
      }
      s.state = UpdateState::of(s.index.version ? Kind::Paused : Kind::NotInstalled);
    });
  }
  Result<void> start() { return run_task(updater::start_download(up)); }
  // Starts a job and waits for its end.
  void run_job() {
    ASSERT_TRUE(start().has_value());
    wait_idle();
  }

  updater::LocalIndex index_on_disk() { return updater::load_index(install_dir); }
  std::size_t requests(const std::string& path) {
    return server_.requests_to("/f/" + path).size();
  }

  // What a power loss after the last step so far keeps of the final index: the job's version
  // and every file. One line per loss.
  std::vector<std::string> final_index_losses() {
    PowerLossModel model(before_);
    for (const auto& s : log_.steps()) model.apply(s);
    auto text = model.after_loss(FlushLog::name(install_dir / "installed.json"));
    if (!text) return {"the final index would be lost"};
    auto durable = updater::parse_index(*text);
    if (!durable) return {"the final index would be torn"};
    std::vector<std::string> out;
    if (durable->version != std::optional<std::string>("2")) out.push_back("the version would be lost");
    if (durable->files.size() != kFiles.size()) out.push_back("records would be lost");
    return out;
  }
  std::vector<std::string> all_violations() {
    auto out = order_violations(install_dir, index_on_disk(), log_.steps());
    for (auto& line : power_loss_violations(install_dir, before_, log_.steps())) out.push_back(line);
    for (auto& line : final_index_losses()) out.push_back(line);
    return out;
  }

  // Every point of the log so far keeps the promise of "installed.json".
  void expect_every_power_loss_safe() {
    for (const auto& line : power_loss_violations(install_dir, before_, log_.steps())) {
      ADD_FAILURE() << line;
    }
  }

  // Waits, up to ten seconds, until the log has been quiet for a moment: the flusher's threads
  // have done what the job left them.
  void wait_for_quiet_log() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = log_.steps().size();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(200ms);
      const std::size_t now = log_.steps().size();
      if (now == seen) return;
      seen = now;
    }
  }

  krvn::testing::TestServer server_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, std::string> before_;  // the disk when the log began: empty
  FlushLog log_;
};

// Every recorded file was flushed before its rename, its folder after the rename and before
// its record and the index naming it; at no point could a power loss leave an index that names
// a file without its bytes; and the index of the finished job outlives a power loss.
TEST_F(Durability, EveryRecordedFileIsFlushedInOrderAndEveryPowerLossIsSafe) {
  plan();
  run_job();
  ASSERT_EQ(state(), UpdateState::of(Kind::Ready));
  const auto index = index_on_disk();
  ASSERT_EQ(index.files.size(), kFiles.size());
  ASSERT_EQ(index.version, std::optional<std::string>("2"));
  for (const auto& line : order_violations(install_dir, index, log_.steps())) ADD_FAILURE() << line;
  expect_every_power_loss_safe();

  // Ready means durable: a power loss right after the job keeps the whole install.
  for (const auto& line : final_index_losses()) ADD_FAILURE() << line;
}

// Each flush of the pipeline is needed: with any one of them left out (answered by the seam
// without being made, as if the call were not in the code) the checks above see it.
TEST_F(Durability, LeavingOutAnyOneFlushIsSeen) {
  using K = Step::Kind;
  struct Case {
    std::string name;
    K kind;
    std::string where;  // relative to the install folder; "" for any
  };
  const std::vector<Case> cases = {
      {"a large file's fsync", K::Fsync, "big/d.bin.part"},
      {"a batch's syncfs", K::Syncfs, ""},
      {"the folder flush after a large file's rename", K::SyncFolder, "big"},
      {"the folder flush after a batch's renames", K::SyncFolder, "sub"},
      {"the index's fsync", K::Fsync, "installed.json.tmp"},
      {"the index's folder flush", K::SyncFolder, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_dir = home.path() / ("left-out-" + std::to_string(&c - cases.data()));
    with_shared([&](updater::UpdaterShared& s) { s.install_dir = install_dir; });
    const std::string where = c.where.empty()  ? std::string()
                              : c.where == "." ? FlushLog::name(install_dir)
                                               : FlushLog::name(install_dir / c.where);
    log_.leave_out_when([&c, where](const Step& s) {
      return s.kind == c.kind && (where.empty() || s.path == where);
    });
    // The first small file's flush waits a moment, so the others settle together after it: a
    // batch of one has its own fsync, which would hide a missing syncfs.
    const std::string big = FlushLog::name(install_dir / "big");
    auto first = std::make_shared<bool>(true);
    log_.hold_when([first, big](const Step& s) {
      if (s.kind != Step::Kind::Fsync || !s.path.ends_with(".part") || s.path.starts_with(big)) {
        return false;
      }
      return std::exchange(*first, false);
    });
    plan();
    ASSERT_TRUE(start().has_value());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!log_.holding()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no small file was flushed";
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(300ms);
    log_.hold_when({});
    log_.release();
    wait_idle();
    log_.leave_out_when({});
    EXPECT_EQ(state(), UpdateState::of(Kind::Ready)) << state().debug();
    EXPECT_FALSE(all_violations().empty()) << "nothing saw the missing flush";
  }
}

// A failing flush of each kind: the job fails, the file it covers is not recorded and keeps no
// partial file, no power loss could make the index lie, and the next job fetches it again. A
// file flushed beside it that saw no error of its own is recorded.
TEST_F(Durability, FailedFlushOfEachKindDiscardsTheFileItCovers) {
  using K = Step::Kind;
  struct Case {
    std::string name;
    std::vector<std::string> files;  // in start order; the last one's flush fails
    K kind;
    std::string where;  // the failing step's file or folder, relative; "" for any
  };
  const std::vector<Case> cases = {
      {"a large file's fsync", {"big/d.bin"}, K::Fsync, "big/d.bin.part"},
      {"the folder flush after a large file's rename", {"big/d.bin"}, K::SyncFolder, "big"},
      {"a batch's syncfs", {"sub/a.bin"}, K::Syncfs, ""},
      {"the barrier after a batch's syncfs", {"sub/a.bin"}, K::Fsync, "sub/a.bin.part"},
      {"one file's own error after a batch's syncfs", {"sub/a.bin", "sub/b.bin"}, K::SyncOwn,
       "sub/b.bin.part"},
      {"the folder flush after a batch's renames", {"sub/b.bin"}, K::SyncFolder, "sub"},
      {"the folder flush of a small file in the install folder", {"top.bin"}, K::SyncFolder, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a folder of its own, the server's counts from zero.
    install_dir = home.path() / ("client-" + std::to_string(&c - cases.data()));
    with_shared([&](updater::UpdaterShared& s) {
      s.install_dir = install_dir;
      s.index = {};
    });
    server_.clear_requests();
    const std::size_t from = log_.steps().size();
    const std::string where = c.where.empty()  ? std::string()
                              : c.where == "." ? FlushLog::name(install_dir)
                                               : FlushLog::name(install_dir / c.where);
    log_.fail_when([&, where](const Step& s) {
      return s.kind == c.kind && (where.empty() || s.path == where) ? EIO : 0;
    });
    plan(c.files);
    run_job();
    log_.fail_when({});
    EXPECT_EQ(state().kind, Kind::Error) << state().debug();
    const auto failed = index_on_disk();
    const std::string& covered = c.files.back();
    EXPECT_FALSE(failed.files.contains(covered)) << "recorded after a failed flush";
    EXPECT_FALSE(exists(covered + ".part")) << "the partial file outlived its failed flush";
    for (std::size_t i = 0; i + 1 < c.files.size(); ++i) {
      EXPECT_TRUE(failed.files.contains(c.files[i])) << c.files[i] << " failed with another's error";
    }

    // The next job fetches the covered file again and ends with every file in place.
    plan(c.files);
    run_job();
    EXPECT_EQ(state(), UpdateState::of(Kind::Ready)) << state().debug();
    EXPECT_EQ(requests(covered), 2u) << covered << " was not fetched again";
    const auto done = index_on_disk();
    EXPECT_EQ(done.files.size(), c.files.size());
    for (const auto& path : c.files) EXPECT_EQ(read(path), contents_[path]) << path;

    const auto all = log_.steps();
    for (const auto& line : power_loss_violations(install_dir, {}, {all.begin() + from, all.end()})) {
      ADD_FAILURE() << line;
    }
  }
}

// A pause or a cancel answers while a flush of the disk still runs: files already durable
// stay recorded, the ones still being flushed stay partial files and are not moved into place
// after the stop, and the next job takes them without fetching them again.
TEST_F(Durability, StopsAnswerWhileTheDiskIsStillFlushed) {
  struct Case {
    std::string name;
    Step::Kind kind;
    std::string held;  // the file whose flush the disk holds; "" for the first syncfs
    bool cancel;       // cancel_update, else pause_update
  };
  const std::vector<Case> cases = {
      {"a pause during a batch's syncfs", Step::Kind::Syncfs, "", false},
      {"a pause during a large file's fsync", Step::Kind::Fsync, "big/d.bin.part", false},
      {"a cancel during a batch's syncfs", Step::Kind::Syncfs, "", true},
      {"a cancel during a large file's fsync", Step::Kind::Fsync, "big/d.bin.part", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_dir = home.path() / ("paused-" + std::to_string(&c - cases.data()));
    with_shared([&](updater::UpdaterShared& s) { s.install_dir = install_dir; });
    server_.clear_requests();
    const std::string held = c.held.empty() ? "" : FlushLog::name(install_dir / c.held);
    log_.hold_when([held, kind = c.kind](const Step& s) {
      return s.kind == kind && (held.empty() || s.path == held);
    });
    plan();
    ASSERT_TRUE(start().has_value());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!log_.holding()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the flush was never reached";
      std::this_thread::sleep_for(2ms);
    }

    auto pausing = asio::co_spawn(
        runtime::strand(), c.cancel ? updater::cancel_update(up) : updater::pause_update(up),
        asio::use_future);
    const bool answered = pausing.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the stop waited for the disk";
    EXPECT_TRUE(log_.holding()) << "the flush ended before the pause was seen";
    const auto recorded = index_on_disk();
    // Files whose bytes had all arrived: the next job needs nothing more of the server.
    std::vector<std::string> complete;
    for (const auto& [path, size] : kFiles) {
      auto part = common::read_file(install_dir / (path + ".part"));
      if (!recorded.files.contains(path) && part && *part == contents_[path]) complete.push_back(path);
    }
    EXPECT_FALSE(complete.empty());
    log_.hold_when({});
    log_.release();
    if (!answered) pausing.wait();
    EXPECT_TRUE(pausing.get().has_value());
    wait_idle();
    EXPECT_EQ(state(), UpdateState::of(c.cancel ? Kind::NotInstalled : Kind::Paused));

    // What the held flushes settle after the stop stays as the stop left it.
    wait_for_quiet_log();
    for (const auto& [path, size] : kFiles) {
      SCOPED_TRACE(path);
      if (recorded.files.contains(path)) {
        EXPECT_EQ(read(path), contents_[path]);
      } else {
        EXPECT_FALSE(exists(path)) << "moved into place after the stop";
      }
    }
    EXPECT_EQ(index_on_disk().files.size(), recorded.files.size()) << "recorded after the stop";

    plan();
    ASSERT_TRUE(start().has_value());
    wait_idle();
    EXPECT_EQ(state(), UpdateState::of(Kind::Ready)) << state().debug();
    for (const auto& [path, size] : kFiles) EXPECT_EQ(read(path), contents_[path]) << path;
    for (const auto& path : complete) {
      EXPECT_LE(requests(path), 1u) << path << ": a complete partial file was fetched again";
    }
  }
}

// The saver's wait between two saves is a timer: while it runs, every thread of the blocking
// pool is free for the work that needs one.
TEST_F(Durability, IndexSaverWaitsBetweenSavesWithoutHoldingAThread) {
  std::filesystem::create_directories(install_dir);
  auto saver = std::make_shared<updater::IndexSaver>(up.shared, install_dir);
  auto record = [&](const std::string& path) {
    with_shared([&](updater::UpdaterShared& s) {
      s.index.files[path] = updater::LocalFile{1, std::string(64, 'a')};
      saver->recorded(path, s.index.files[path]);
    });
    saver->request();
  };
  const std::string temp = FlushLog::name(install_dir / "installed.json.tmp");
  const std::string index = FlushLog::name(install_dir / "installed.json");
  // The first save takes a while, so the next one waits the longest.
  log_.hold_when([temp](const Step& s) { return s.kind == Step::Kind::Fsync && s.path == temp; });
  record("a");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!log_.holding()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(300ms);
  record("b");
  log_.hold_when({});
  log_.release();
  auto saved = [&] {
    auto steps = log_.steps();
    return std::count_if(steps.begin(), steps.end(), [&](const Step& s) {
      return s.kind == Step::Kind::Rename && s.to == index && s.rc == 0;
    });
  };
  while (saved() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }

  // The second save waits now: every blocking thread takes a job of its own meanwhile.
  auto arrived = std::make_shared<std::atomic<unsigned>>(0);
  std::vector<std::future<bool>> jobs;
  for (unsigned i = 0; i < runtime::kBlockingThreads; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    jobs.push_back(done->get_future());
    asio::post(runtime::blocking_pool(), [arrived, done] {
      ++*arrived;
      const auto give_up = std::chrono::steady_clock::now() + 1s;
      while (arrived->load() < runtime::kBlockingThreads &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      done->set_value(arrived->load() == runtime::kBlockingThreads);
    });
  }
  for (auto& job : jobs) EXPECT_TRUE(job.get()) << "a blocking thread sleeps between saves";
  EXPECT_EQ(saved(), 1) << "the second save did not wait";

  run_task([](std::shared_ptr<updater::IndexSaver> s) -> runtime::Task<void> {
    co_await s->drained();
  }(saver));
  EXPECT_EQ(saved(), 2);
  EXPECT_EQ(index_on_disk().files.size(), 2u);
}

}  // namespace
}  // namespace krvn::updater_test
