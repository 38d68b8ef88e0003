#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>

#include "logging/log_capture.hpp"
#include "updater/control.hpp"
#include "updater/download_file.hpp"
#include "updater/download_phase.hpp"
#include "updater/plan.hpp"
#include "updater/status.hpp"
#include "updater/verify.hpp"
#include "updater_fixture.hpp"

namespace krvn::updater_test {
namespace {

enum class Act { Write, Fail, Block, Flush };

// A transfer that writes the wanted content, fails, or waits for the job's signal, per path;
// Flush leaves its slot with the content in the partial file and moves it into place once
// `flushed` is set.
struct FakeTransfers {
  std::map<std::string, Act> acts;
  std::map<std::string, std::string> contents;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> written{0};
  std::chrono::milliseconds hold{0};
  std::shared_ptr<CancelSignal> flushed = std::make_shared<CancelSignal>();

  updater::JobHooks::DownloadFile fn() {
    return [this](std::filesystem::path dir, std::shared_ptr<updater::FileContext> context,
                  api::ManifestFile file,
                  std::function<void()> leave_slot) -> runtime::Task<Result<void>> {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      if (hold.count() > 0) co_await runtime::sleep_for(hold);
      const Act act = acts.contains(file.path) ? acts.at(file.path) : Act::Write;
      Result<void> out;
      if (act == Act::Block) {
        co_await context->cancel->wait();
        out = std::unexpected(AppError::cancelled());
      } else if (act == Act::Flush) {
        const auto target = dir / file.path;
        std::filesystem::create_directories(target.parent_path());
        (void)common::atomic_write(updater::partial_path(target), contents[file.path]);
        context->progress->downloaded += file.size;
        --running;
        leave_slot();
        co_await flushed->wait();
        std::filesystem::rename(updater::partial_path(target), target);
        ++written;
        co_return out;
      } else if (act == Act::Fail) {
        while (written.load() == 0) co_await runtime::sleep_for(1ms);  // after the first file
        out = std::unexpected(AppError::network("boom"));
      } else {
        const auto target = dir / file.path;
        std::filesystem::create_directories(target.parent_path());
        (void)common::atomic_write(target, contents[file.path]);
        context->progress->downloaded += file.size;
        ++written;
      }
      --running;
      co_return out;
    };
  }
};

class DownloadPhase : public UpdaterTest {
 protected:
  DownloadPhase() { hooks->download_file = fakes.fn(); }

  // A plan of `paths`, each with content "<path> body", over an index at version "1".
  void plan(std::vector<std::string> paths, bool installed = true) {
    api::Manifest effective;
    effective.version = "2";
    for (const auto& p : paths) {
      fakes.contents[p] = p + " body";
      effective.files.push_back(manifest_file(p, fakes.contents[p]));
    }
    effective.total_size = api::sum_sizes(effective.files);
    with_shared([&](updater::UpdaterShared& s) {
      s.index.version = installed ? std::optional<std::string>("1") : std::nullopt;
      s.index.files["kept"] = {1, "aa"};
      s.effective = effective;
      s.manifest = effective;
      s.pending = effective.files;
      s.state = UpdateState::available("2");
    });
  }
  Result<void> start() { return run_task(updater::start_download(up)); }
  void wait_for_transfers(int n) {
    for (int i = 0; i < 2000 && fakes.running.load() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(fakes.running.load(), n);
  }

  FakeTransfers fakes;
};

// The status's sizes are kept between answers: they follow each record of a running download
// (a new entry, one before the index's first, one replacing an entry of another size), a
// shorter pending list and an index put in place anew, as a walk of the whole record would.
TEST_F(DownloadPhase, StatusSizesFollowRecordsAndReplacedLists) {
  plan({"kept", "0first", "a", "z"});  // "kept" is recorded with 1 byte, its content has 9
  fakes.acts["z"] = Act::Block;
  auto answered = [&] {
    auto status = updater::update_status(*up.shared);
    EXPECT_TRUE(status.has_value());
    return std::pair{status->installed_size, status->pending_size};
  };
  auto walked = [&] {
    return with_shared([](updater::UpdaterShared& s) {
      return std::pair{updater::index_total_size(s.index), api::sum_sizes(s.pending)};
    });
  };
  EXPECT_EQ(answered(), walked());
  ASSERT_TRUE(start().has_value());
  for (int i = 0; i < 5000; ++i) {
    const bool recorded = with_shared([](updater::UpdaterShared& s) {
      return s.index.files.size() == 3 && s.index.files.at("kept").size == 9;
    });
    if (recorded) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(answered(), walked());
  EXPECT_EQ(answered().first, std::string("kept body0first bodya body").size());
  with_shared([](updater::UpdaterShared& s) {
    updater::LocalIndex other;
    for (const char* path : {"kept", "0first", "a"}) other.files[path] = {100, "aa"};
    s.index = std::move(other);
  });
  EXPECT_EQ(answered(), walked());
  ASSERT_TRUE(run_task(updater::cancel_update(up)).has_value());
  wait_idle();
  EXPECT_EQ(answered(), walked());
}

// Each language's switch size is what its selection would fetch (an overlay replacing a base
// file, one adding a path twice, the optional overlays wanted), kept between answers until the
// selection changes or the download records a file.
TEST_F(DownloadPhase, SwitchSizesAreWhatEachSelectionWouldFetch) {
  auto lang = [](std::string id, bool is_default, std::vector<api::ManifestFile> files) {
    api::Overlay out;
    out.id = std::move(id);
    out.group = "lang";
    out.is_default = is_default;
    out.files = std::move(files);
    return out;
  };
  api::Manifest manifest;
  manifest.version = "2";
  manifest.files = {manifest_file("a", "base a"), manifest_file("b", "base b"),
                    manifest_file("c", "base c")};
  api::Overlay dxvk;
  dxvk.id = "dxvk";
  dxvk.files = {manifest_file("b", "vulkan b"), manifest_file("d3d11.dll", "dll")};
  manifest.overlays = {
      lang("lang.en", true, {manifest_file("en.mo", "en")}),
      lang("lang.ru", false, {manifest_file("a", "ru a"), manifest_file("ru.mo", "ru")}),
      lang("lang.pl", false, {manifest_file("pl.mo", "pl"), manifest_file("pl.mo", "pl 2")}),
      dxvk};
  with_shared([&](updater::UpdaterShared& s) {
    s.index.version = "1";
    s.index.overlays = {"lang.en"};
    for (const auto* f : {&manifest.files[0], &manifest.files[1], &manifest.overlays[0].files[0]}) {
      s.index.files[f->path] = {f->size, f->sha256};
    }
    s.manifest = manifest;
    s.sums = {};
  });
  auto answered = [&] {
    auto status = updater::update_status(*up.shared);
    EXPECT_TRUE(status.has_value());
    std::map<std::string, std::uint64_t> out;
    for (const auto& l : status->game_languages) out[l.code] = l.switch_size;
    return out;
  };
  auto walked = [&] {
    return with_shared([](updater::UpdaterShared& s) {
      std::map<std::string, std::uint64_t> out{{"en", 0}};  // the one installed
      for (const char* code : {"ru", "pl"}) {
        auto selection = updater::select_overlays(*s.manifest, code, s.optional_overlays);
        for (const auto& f : selection.effective.files) {
          if (!updater::index_matches(s.index.files, f)) out[code] += f.size;
        }
      }
      return out;
    });
  };
  for (const auto& optional : {std::vector<std::string>{}, std::vector<std::string>{"dxvk"}}) {
    with_shared([&](updater::UpdaterShared& s) { s.optional_overlays = optional; });
    EXPECT_EQ(answered(), walked());
    EXPECT_EQ(answered(), walked());  // kept
  }
  const std::uint64_t ru_before = answered()["ru"];
  fakes.contents["ru.mo"] = "ru";
  fakes.acts["pl.mo"] = Act::Block;
  with_shared([&](updater::UpdaterShared& s) {
    s.effective = manifest;
    s.pending = {manifest.overlays[1].files[1], manifest.overlays[2].files[0]};
    s.state = UpdateState::available("2");
  });
  ASSERT_TRUE(start().has_value());
  for (int i = 0; i < 5000; ++i) {
    if (with_shared([](updater::UpdaterShared& s) { return s.index.files.contains("ru.mo"); })) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(answered(), walked());
  EXPECT_EQ(answered()["ru"], ru_before - std::string("ru").size());
  ASSERT_TRUE(run_task(updater::cancel_update(up)).has_value());
  wait_idle();
}

TEST_F(DownloadPhase, AllDoneRecordsTheVersionAndRemovesWhatLeftThePlan) {
  write("kept", "x");  // in the old index, not in the plan
  write("gone.part", "stale");
  plan({"a", "b/c"});
  with_shared([&](updater::UpdaterShared& s) {
    api::Overlay other;
    other.id = "lang.ru";
    other.files = {manifest_file("gone", "z")};
    s.manifest->overlays.push_back(other);
  });
  ASSERT_TRUE(start().has_value());
  wait_idle();
  EXPECT_EQ(state(), UpdateState::of(Kind::Ready));
  const auto index = updater::load_index(install_dir);
  EXPECT_EQ(index.version, std::optional<std::string>("2"));
  EXPECT_EQ(index.files.size(), 2u);
  EXPECT_TRUE(index.target_overlays.empty());
  EXPECT_EQ(read("b/c"), "b/c body");
  EXPECT_FALSE(exists("kept"));
  EXPECT_FALSE(exists("gone.part"));
  // The last progress event of the phase shows no speed.
  const auto events = sink->events();
  auto last = std::find_if(events.rbegin(), events.rend(),
                           [](const Event& e) { return e.name == "update://progress"; });
  ASSERT_NE(last, events.rend());
  EXPECT_NE(last->payload.find("\"speed_bps\":0"), std::string::npos) << last->payload;
}

// Files that left the plan are deleted before the index that no longer lists them is written:
// a launcher killed in between keeps them in the old index, and the next plan removes them.
TEST_F(DownloadPhase, FinalIndexIsWrittenAfterTheObsoleteFilesAreGone) {
  plan({"a"});
  std::filesystem::create_directories(install_dir);
  // Enough deletions that a save written beside them lands before the last.
  with_shared([&](updater::UpdaterShared& s) {
    for (int i = 0; i < 2000; ++i) s.index.files["old" + std::to_string(i)] = {1, "aa"};
  });
  for (int i = 0; i < 2000; ++i) {
    std::ofstream(install_dir / ("old" + std::to_string(i))) << "x";
  }
  common::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), install_dir.c_str(), IN_MOVED_TO | IN_DELETE), 0);

  ASSERT_TRUE(start().has_value());
  wait_idle();
  EXPECT_EQ(state(), UpdateState::of(Kind::Ready));
  EXPECT_FALSE(exists("old1999"));
  EXPECT_EQ(updater::load_index(install_dir).files.size(), 1u);

  long order = 0;
  long last_delete = -1;
  long last_save = -1;
  alignas(inotify_event) char events[8192];
  for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      const std::string_view name = e->len > 0 ? std::string_view(e->name) : "";
      if ((e->mask & IN_DELETE) && name.starts_with("old")) last_delete = order;
      if ((e->mask & IN_MOVED_TO) && name == "installed.json") last_save = order;
      ++order;
      p += sizeof(inotify_event) + e->len;
    }
  }
  ASSERT_GE(last_delete, 0);
  EXPECT_GT(last_save, last_delete) << "the final index was written before the deletions ended";
}

TEST_F(DownloadPhase, FirstFailureEndsTheJobAndKeepsFinishedFiles) {
  plan({"a", "b", "c"});
  fakes.acts = {{"b", Act::Fail}, {"c", Act::Block}};
  ASSERT_TRUE(start().has_value());
  wait_idle();
  EXPECT_EQ(state(), UpdateState::error("b: network error: boom"));
  const auto index = updater::load_index(install_dir);
  EXPECT_TRUE(index.files.contains("a"));
  EXPECT_FALSE(index.files.contains("c"));
  EXPECT_EQ(index.version, std::optional<std::string>("1"));
  with_shared([&](updater::UpdaterShared& s) {
    EXPECT_EQ(s.pending.size(), 2u);
    EXPECT_FALSE(s.job.has_value());
    EXPECT_EQ(s.cancel, nullptr);
  });
}

TEST_F(DownloadPhase, PauseCancelAndCancelWhilePaused) {
  struct Case {
    const char* name;
    bool installed;
    bool pause_first;
    UpdateState end;
  };
  const Case cases[] = {
      {"pause", true, true, UpdateState::of(Kind::Paused)},
      {"cancel with a version", true, false, UpdateState::available("2")},
      {"cancel without a version", false, false, UpdateState::of(Kind::NotInstalled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan({"a", "b"}, c.installed);
    fakes.acts = {{"a", Act::Block}, {"b", Act::Block}};
    ASSERT_TRUE(start().has_value());
    wait_for_transfers(2);
    auto stopped = run_task(c.pause_first ? updater::pause_update(up) : updater::cancel_update(up));
    ASSERT_TRUE(stopped.has_value());
    // The job has set its final state before the command answers.
    EXPECT_EQ(state(), c.end);
    EXPECT_EQ(fakes.running.load(), 0);
  }
  // Cancel while paused: the resting state, nothing else changes.
  plan({"a"});
  fakes.acts = {{"a", Act::Block}};
  ASSERT_TRUE(start().has_value());
  wait_for_transfers(1);
  ASSERT_TRUE(run_task(updater::pause_update(up)).has_value());
  ASSERT_EQ(state(), UpdateState::of(Kind::Paused));
  ASSERT_TRUE(run_task(updater::cancel_update(up)).has_value());
  EXPECT_EQ(state(), UpdateState::available("2"));
  with_shared([&](updater::UpdaterShared& s) { EXPECT_EQ(s.pending.size(), 1u); });
}

TEST_F(DownloadPhase, RefusalsOfStartStopAndResume) {
  auto error_of = [](const Result<void>& r) { return r ? std::string("ok") : r.error().display(); };
  with_shared([&](updater::UpdaterShared& s) { s.state = UpdateState::of(Kind::Ready); });
  EXPECT_EQ(error_of(run_task(updater::pause_update(up))), "invalid state: nothing to stop in Ready");
  EXPECT_EQ(error_of(run_task(updater::resume_update(up))), "invalid state: not paused: Ready");
  with_shared([&](updater::UpdaterShared& s) { s.state = UpdateState::of(Kind::Verifying); });
  EXPECT_EQ(error_of(start()), "invalid state: cannot start while Verifying");
  EXPECT_EQ(error_of(run_task(updater::verify_command(up))),
            "invalid state: cannot verify while Verifying");

  plan({"a"});
  hooks->find_running_game = [](const std::filesystem::path&) {
    return std::vector<std::uint32_t>{12, 34};
  };
  logging::CaptureForTest capture;
  EXPECT_EQ(error_of(start()), "game_running");
  EXPECT_TRUE(capture.contains("update refused: WorldOfTanks.exe is running (pid [12, 34])"));
}

TEST_F(DownloadPhase, NotEnoughDiskSpace) {
  plan({"a"});
  with_shared([&](updater::UpdaterShared& s) { s.pending[0].size = 1073741824; });
  hooks->free_space = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(1200ull * 1048576);
  };
  auto started = start();
  ASSERT_FALSE(started.has_value());
  const std::string message = "not enough disk space: need 1536 MB, free 1200 MB";
  EXPECT_EQ(started.error().display(), "io error: " + message);
  EXPECT_EQ(state(), UpdateState::error(message));
  EXPECT_EQ(fakes.written.load(), 0);
  // A probe that fails skips the check.
  hooks->free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
  with_shared([&](updater::UpdaterShared& s) { s.pending[0].size = fakes.contents["a"].size(); });
  ASSERT_TRUE(start().has_value());
  wait_idle();
  EXPECT_EQ(state(), UpdateState::of(Kind::Ready));
}

TEST_F(DownloadPhase, ThreadSettingBoundsParallelTransfers) {
  for (auto [threads, most] : {std::pair{0u, 1}, std::pair{3u, 3}, std::pair{12u, 8}}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) paths.push_back("f" + std::to_string(i));
    std::filesystem::remove_all(install_dir);
    plan(paths);
    with_shared([&](updater::UpdaterShared& s) { s.download_threads = threads; });
    fakes.most = 0;
    fakes.hold = 30ms;
    ASSERT_TRUE(start().has_value());
    wait_idle();
    EXPECT_EQ(state(), UpdateState::of(Kind::Ready));
    EXPECT_EQ(fakes.most.load(), most);
  }
}

// With one slot, the next file transfers while the last one's flush runs (whichever of the
// two goes first, both end up waiting for their flush); neither is recorded before it is in
// place, and a pause answers only after the pending flushes have ended, with both recorded.
TEST_F(DownloadPhase, NextFileTransfersWhileTheLastIsFlushed) {
  plan({"a", "b"});
  with_shared([&](updater::UpdaterShared& s) { s.download_threads = 1; });
  fakes.acts = {{"a", Act::Flush}, {"b", Act::Flush}};
  ASSERT_TRUE(start().has_value());
  const auto both_waiting = [&] {
    return exists(updater::partial_path("a").string()) &&
           exists(updater::partial_path("b").string()) && fakes.running.load() == 0;
  };
  for (int i = 0; i < 5000 && !both_waiting(); ++i) std::this_thread::sleep_for(1ms);
  if (!both_waiting()) {
    fakes.flushed->set();
    (void)run_task(updater::cancel_update(up));
    FAIL() << "the slot waited for the first file's flush";
  }
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("b"));
  with_shared([](updater::UpdaterShared& s) {
    EXPECT_FALSE(s.index.files.contains("a")) << "recorded before it was in place";
    EXPECT_FALSE(s.index.files.contains("b")) << "recorded before it was in place";
  });

  auto paused = std::async(std::launch::async, [&] { return run_task(updater::pause_update(up)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(paused.wait_for(0ms), std::future_status::timeout) << "answered with flushes pending";
  fakes.flushed->set();
  ASSERT_TRUE(paused.get().has_value());
  EXPECT_EQ(state(), UpdateState::of(Kind::Paused));
  EXPECT_EQ(read("a"), "a body");
  EXPECT_EQ(read("b"), "b body");
  const auto index = updater::load_index(install_dir);
  EXPECT_TRUE(index.files.contains("a"));
  EXPECT_TRUE(index.files.contains("b"));
  with_shared([](updater::UpdaterShared& s) { EXPECT_TRUE(s.pending.empty()); });
}

TEST_F(DownloadPhase, SwitchUnderWayIsRecordedAtTheStart) {
  plan({"a"});
  fakes.acts = {{"a", Act::Block}};
  with_shared([&](updater::UpdaterShared& s) {
    s.index.overlays = {"lang.en"};
    s.selected_overlays = {"lang.ru"};
  });
  ASSERT_TRUE(start().has_value());
  wait_for_transfers(1);
  EXPECT_EQ(updater::load_index(install_dir).target_overlays, std::vector<std::string>{"lang.ru"});
  ASSERT_TRUE(run_task(updater::pause_update(up)).has_value());
}

// A save held at its temporary (a FIFO there blocks the writer's open until the test opens
// it): the record stays free, so the status answers, and every file that finishes meanwhile is
// written by one later save instead of one save each.
TEST_F(DownloadPhase, SavesLeaveTheRecordFreeAndCoalesce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back("f" + std::to_string(i));
  plan(paths);
  std::filesystem::create_directories(install_dir);
  // Every save waits for its turn, which the test holds until it has looked.
  std::unique_lock held_save(up.shared->index_write_turn());
  common::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), install_dir.c_str(), IN_MOVED_TO), 0);

  ASSERT_TRUE(start().has_value());
  for (int i = 0; i < 5000 && fakes.written.load() < 10; ++i) std::this_thread::sleep_for(1ms);
  const int written_while_held = fakes.written.load();
  std::this_thread::sleep_for(50ms);  // the finished files reach their records
  auto status = std::async(std::launch::async, [&] { return updater::update_status(*up.shared); });
  const bool answered = status.wait_for(3s) == std::future_status::ready;

  // Lets the held save go on: it takes every record made meanwhile.
  held_save.unlock();
  EXPECT_EQ(written_while_held, 10) << "the transfers waited for a save";
  EXPECT_TRUE(answered) << "the status waited for a save";
  ASSERT_TRUE(status.get().has_value());
  wait_idle();
  EXPECT_EQ(state(), UpdateState::of(Kind::Ready));
  const auto index = updater::load_index(install_dir);
  EXPECT_EQ(index.version, std::optional<std::string>("2"));
  EXPECT_EQ(index.files.size(), 10u);

  int renames = 0;
  alignas(inotify_event) char events[8192];
  for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0 && std::string_view(e->name) == "installed.json") ++renames;
      p += sizeof(inotify_event) + e->len;
    }
  }
  // The one that took the held records, and the job's last.
  EXPECT_LE(renames, 2);
}

class Verification : public DownloadPhase {};

TEST_F(Verification, BrokenFilesAreRepairedAndIntactOnesIndexed) {
  plan({"a", "b", "c"});
  for (const auto& [path, content] : fakes.contents) write(path, content);
  std::string corrupt = fakes.contents["b"];
  corrupt[0] ^= 1;  // same size, other content
  write("b", corrupt);
  std::filesystem::remove(install_dir / "c");
  with_shared([&](updater::UpdaterShared& s) {
    s.state = UpdateState::of(Kind::Ready);
    s.pending.clear();
    // A digest written in upper case still matches.
    s.effective->files[0].sha256 = [&] {
      std::string up_case = s.effective->files[0].sha256;
      for (auto& ch : up_case) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return up_case;
    }();
  });
  ASSERT_TRUE(run_task(updater::verify_command(up)).has_value());
  wait_for_state(UpdateState::of(Kind::Ready));
  EXPECT_EQ(read("b"), fakes.contents["b"]);
  EXPECT_EQ(read("c"), fakes.contents["c"]);
  EXPECT_EQ(fakes.written.load(), 2);
  const auto index = updater::load_index(install_dir);
  EXPECT_EQ(index.version, std::optional<std::string>("2"));
  EXPECT_EQ(index.files.size(), 3u);
  EXPECT_FALSE(exists("kept"));
  const auto states = sink->states();
  EXPECT_NE(std::find(states.begin(), states.end(), R"({"state":"Verifying"})"), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), R"({"state":"UpdateAvailable","version":"2"})"),
            states.end());
}

TEST_F(Verification, FailedIndexSaveIsLogged) {
  plan({"a"});
  write("a", fakes.contents["a"]);
  // A folder where the index should be: the rename over it fails.
  std::filesystem::create_directories(install_dir / "installed.json");
  with_shared([&](updater::UpdaterShared& s) {
    s.state = UpdateState::of(Kind::Ready);
    s.pending.clear();
  });
  logging::CaptureForTest capture;
  ASSERT_TRUE(run_task(updater::verify_command(up)).has_value());
  wait_for_state(UpdateState::of(Kind::Ready));
  EXPECT_TRUE(capture.contains("cannot save installed.json: ")) << ::testing::PrintToString(capture.lines());
}

// Other blocking work (the credential store's calls) shares the pool with the hashing: a job
// posted while large files are hashed runs before any of them is done.
TEST_F(Verification, HashingLeavesRoomOnTheBlockingPool) {
  constexpr std::uint64_t kSize = 1ull << 30;  // sparse: no disk space, seconds of hashing
  std::vector<std::string> paths;
  for (unsigned i = 0; i < runtime::kBlockingThreads; ++i) {
    paths.push_back("big" + std::to_string(i));
  }
  plan(paths);
  for (const auto& path : paths) {
    std::filesystem::create_directories(install_dir);
    std::ofstream(install_dir / path).close();
    std::filesystem::resize_file(install_dir / path, kSize);
  }
  with_shared([&](updater::UpdaterShared& s) {
    for (auto& f : s.effective->files) f.size = kSize;
    s.state = UpdateState::of(Kind::Ready);
    s.pending.clear();
  });
  ASSERT_TRUE(run_task(updater::verify_command(up)).has_value());
  for (int i = 0; i < 30000 && up.progress->downloaded.load() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(up.progress->downloaded.load(), 0u);
  const std::uint64_t seen =
      run_task(runtime::run_blocking([&] { return up.progress->downloaded.load(); }), 120s);
  EXPECT_LT(seen, kSize) << "the job waited for a whole file's digest";
  ASSERT_TRUE(run_task(updater::pause_update(up), 120s).has_value());
}

TEST_F(Verification, PauseWhileVerifyingRestsAndWritesNothing) {
  plan({"big"});
  write("big", std::string(64u << 20, 'x'));
  with_shared([&](updater::UpdaterShared& s) {
    s.effective->files[0].size = 64u << 20;
    s.state = UpdateState::of(Kind::Ready);
  });
  ASSERT_TRUE(run_task(updater::verify_command(up)).has_value());
  ASSERT_TRUE(run_task(updater::pause_update(up)).has_value());
  EXPECT_EQ(state(), UpdateState::available("2"));
  EXPECT_FALSE(exists("installed.json"));
}

}  // namespace
}  // namespace krvn::updater_test
