#include "updater/download_phase.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"
#include "updater/index_saver.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"
#include "updater/status.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kDownloadPhaseTarget = "krvn_launcher_lib::updater";
constexpr std::string_view kDownloadTarget = "krvn_launcher_lib::updater::download";
using Kind = UpdateState::Kind;

// Permits handed out in the order they were asked for: a channel's receivers are served first
// come, first served.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(unsigned permits) : channel_(runtime::executor(), permits) {
    for (unsigned i = 0; i < permits; ++i) channel_.try_send(asio::error_code{}, true);
  }
  // False when the semaphore was closed.
  runtime::Task<bool> acquire() {
    auto [ec, permit] =
        co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)permit;
    co_return !ec;
  }
  void release() { channel_.try_send(asio::error_code{}, true); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

struct Permit {
  std::shared_ptr<FifoSemaphore> semaphore;
  void release() {
    if (auto held = std::exchange(semaphore, nullptr)) held->release();
  }
  ~Permit() { release(); }
};

// The status's kept sum follows the record instead of walking the index again; the saver
// follows it too.
void record_file(UpdaterShared& shared, IndexSaver& saver, const api::ManifestFile& file) {
  const bool kept = installed_sum_kept(shared);
  auto [it, fresh] = shared.index.files.try_emplace(file.path);
  const std::uint64_t removed = fresh ? 0 : it->second.size;
  it->second = LocalFile{file.size, file.sha256};
  saver.recorded(file.path, it->second);
  if (kept) installed_sum_follows(shared, removed, file.size);
  shared.sums.switches.reset();
}

// Finished files leave `pending` in batches: erasing each one from the front of a long list
// moved all the others, which made a large install quadratic under the lock. A batch goes once
// it reaches a sixteenth of what is left (at once while fewer than sixteen are left, so a small
// client's status counts every file as it lands), and the rest when the job ends. Used under
// the lock.
class PendingDrops {
 public:
  void add(std::vector<api::ManifestFile>& pending, const api::ManifestFile& file) {
    batch_.insert(file.path);
    if (batch_.size() >= std::max<std::size_t>(1, pending.size() / 16)) flush(pending);
  }
  void flush(std::vector<api::ManifestFile>& pending) {
    if (batch_.empty()) return;
    std::erase_if(pending, [&](const api::ManifestFile& f) { return batch_.contains(f.path); });
    batch_.clear();
  }

 private:
  std::unordered_set<std::string> batch_;
};

runtime::Task<Result<void>> file_task(Updater updater, api::ManifestFile file,
                                      std::shared_ptr<FifoSemaphore> semaphore,
                                      std::shared_ptr<FileContext> context,
                                      std::filesystem::path install_dir,
                                      std::shared_ptr<IndexSaver> saver,
                                      std::shared_ptr<PendingDrops> drops) {
  if (!co_await semaphore->acquire()) co_return std::unexpected(AppError::cancelled());
  Permit permit{semaphore};
  if (context->cancel->is_set()) co_return std::unexpected(AppError::cancelled());
  auto transfer = updater.hooks && updater.hooks->download_file ? updater.hooks->download_file
                                                                : JobHooks::DownloadFile(download_file);
  // Named before it is awaited: g++ 12 can destroy a temporary inside co_await twice.
  // The slot goes to the next file while this one's flush runs.
  auto pending = transfer(install_dir, context, file, [&permit] { permit.release(); });
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected(done.error());
  auto guard = lock_update_status(*updater.shared);
  if (guard) {
    UpdaterShared& shared = **guard;
    record_file(shared, *saver, file);
    common::flush_seam().recorded(file.path);
    drops->add(shared.pending, file);
    // Files that finish while a save is written share the next one.
    saver->request();
  }
  co_return Result<void>();
}

struct Failure {
  std::string path;
  AppError error;
};

// What a complete job leaves to do on disk; gathered under the lock, done without it.
struct Cleanup {
  std::vector<std::string> stale;     // paths the manifest knows outside the plan: their parts go
  std::vector<std::string> obsolete;  // recorded paths outside the plan: their files go
  ListedNames listed;                 // the plan's names on disk, which stay
};

// A job whose every file arrived records the version in the index at once (saved once the
// files are deleted) and hands back the files to delete; other ends give none. Only the paths
// that left the plan are copied: copying every path of a large client held the lock for long.
std::optional<Cleanup> complete_job(UpdaterShared& shared, IndexSaver& saver,
                                    const std::optional<Failure>& failure, bool cancelled) {
  if (failure || cancelled || !shared.pending.empty() || !shared.effective) return std::nullopt;
  std::unordered_set<std::string_view> listed;
  listed.reserve(shared.effective->files.size());
  for (const auto& f : shared.effective->files) listed.insert(f.path);
  Cleanup out;
  auto left = [&](const std::vector<api::ManifestFile>& files) {
    for (const auto& f : files) {
      if (!listed.contains(f.path)) out.stale.push_back(f.path);
    }
  };
  if (shared.manifest) {
    left(shared.manifest->files);
    for (const auto& overlay : shared.manifest->overlays) left(overlay.files);
  }
  for (const auto& [path, f] : shared.index.files) {
    if (!listed.contains(path)) out.obsolete.push_back(path);
  }
  const bool kept = installed_sum_kept(shared);
  for (const auto& path : out.obsolete) {
    auto it = shared.index.files.find(path);
    const std::uint64_t removed = it->second.size;
    shared.index.files.erase(it);
    saver.recorded(path, std::nullopt);
    if (kept) installed_sum_follows(shared, removed, 0);
  }
  shared.sums.switches.reset();
  if (!out.stale.empty() || !out.obsolete.empty()) out.listed = ListedNames(shared.effective->files);
  set_index_version(shared.index, shared.effective->version, shared.selected_overlays);
  return out;
}

void finish_job(const Updater& updater, UpdaterShared& shared, std::optional<Failure> failure,
                bool cancelled) {
  shared.job.reset();
  shared.cancel.reset();
  const auto reason = std::exchange(shared.stop_reason, std::nullopt);
  if (failure) {
    set_update_state(updater, shared, UpdateState::error(fmt::format(
                                          "{}: {}", failure->path, failure->error.display())));
  } else if (cancelled && reason == StopReason::Pause) {
    set_update_state(updater, shared, UpdateState::of(Kind::Paused));
  } else if (cancelled) {
    set_update_state(updater, shared, resting_state(shared));
  } else if (!shared.pending.empty()) {
    set_update_state(updater, shared, UpdateState::error("some files were not downloaded"));
  } else {
    set_update_state(updater, shared, UpdateState::of(Kind::Ready));
  }
}

runtime::Task<void> download_task(Updater updater, std::vector<api::ManifestFile> files,
                                  std::filesystem::path install_dir,
                                  std::shared_ptr<CancelSignal> cancel, unsigned transfers) {
  auto client = api::download_client();
  if (!client) {
    if (auto guard = lock_update_status(*updater.shared)) {
      (*guard)->job.reset();
      (*guard)->cancel.reset();
      set_update_state(updater, **guard, UpdateState::error(client.error().display()));
    }
    co_return;
  }
  auto context = std::make_shared<FileContext>(FileContext{
      .http = std::move(*client),
      .progress = updater.progress,
      .limiter = updater.limiter,
      .cancel = cancel,
  });
  ProgressTicker ticker(updater, "download", cancel);
  auto semaphore = std::make_shared<FifoSemaphore>(transfers);
  auto saver = std::make_shared<IndexSaver>(updater.shared, install_dir);
  auto drops = std::make_shared<PendingDrops>();

  std::vector<ResultHandle<Result<void>>> tasks;
  tasks.reserve(files.size());
  for (const auto& file : files) {
    tasks.push_back(spawn_with_result<Result<void>>(
        [updater, file, semaphore, context, install_dir, saver, drops]() {
          return file_task(updater, file, semaphore, context, install_dir, saver, drops);
        }));
  }

  std::optional<Failure> failure;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    co_await tasks[i].end->wait();
    const std::string& path = files[i].path;
    const std::string escaped = tasks[i].end->failure();
    if (!escaped.empty() || !tasks[i].value->has_value()) {
      const std::string text = escaped.empty() ? std::string("task ended without a result") : escaped;
      KRVN_ERROR(kDownloadTarget, "download task panicked: {}", text);
      if (!failure) failure = Failure{"?", AppError::other(text)};
      cancel->set();
      continue;
    }
    const Result<void>& result = **tasks[i].value;
    if (result) continue;
    if (result.error().kind() == AppError::Kind::Cancelled) {
      KRVN_DEBUG(kDownloadTarget, "{}: cancelled", path);
      continue;
    }
    KRVN_ERROR(kDownloadTarget, "{}: {}", path, result.error().display());
    if (!failure) failure = Failure{path, result.error()};
    cancel->set();
  }

  co_await ticker.stop();
  emit_progress(updater, "download", 0);
  // Every record's save is written before the job's end is decided: one still under way would
  // land after the last and undo it.
  co_await saver->drained();
  std::optional<Cleanup> cleanup;
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return;
    drops->flush((*guard)->pending);
    cleanup = complete_job(**guard, *saver, failure, cancel->is_set());
    if (!cleanup) {
      finish_job(updater, **guard, std::move(failure), cancel->is_set());
      co_return;
    }
  }
  // Stale partial files, files the client no longer has and the index's last save: all on the
  // disk, none under the lock. The state stays Downloading until they are done.
  auto removing = runtime::run_blocking([&cleanup, &install_dir] {
    remove_stale_parts(cleanup->stale, cleanup->listed, install_dir);
    remove_installed_files(cleanup->obsolete, cleanup->listed, install_dir);
  });
  co_await std::move(removing);
  // Saved only now: an index without the deleted files written before they are gone would
  // leave them on disk and in no index if the launcher died meanwhile.
  saver->request();
  co_await saver->drained();
  auto guard = lock_update_status(*updater.shared);
  if (!guard) co_return;
  // Ready promises an index that names the client; without one the next start sees none of it.
  if (auto unsaved = saver->last_failure()) {
    finish_job(updater, **guard,
               Failure{"cannot save installed.json", std::move(*unsaved)}, false);
    co_return;
  }
  finish_job(updater, **guard, std::nullopt, false);
}

AppError busy_refusal(const UpdateState& state) {
  return AppError::invalid_state(fmt::format("cannot start while {}", state.debug()));
}

std::string pid_list(const std::vector<std::uint32_t>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

}  // namespace

unsigned parallel_transfers(unsigned download_threads) {
  return std::clamp(download_threads, 1u, 8u);
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<std::string> disk_space_refusal(std::uint64_t pending_bytes, std::uint64_t free) {
  const std::uint64_t need =
      pending_bytes > UINT64_MAX - kDiskMargin ? UINT64_MAX : pending_bytes + kDiskMargin;
  if (need <= free) return std::nullopt;
  return fmt::format("not enough disk space: need {} MB, free {} MB", need / 1048576,
                     free / 1048576);
}

runtime::Task<Result<void>> start_download(Updater updater) {
  bool planned = false;
  std::filesystem::path install_dir;
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    if ((*guard)->state.busy()) co_return std::unexpected(busy_refusal((*guard)->state));
    planned = (*guard)->effective.has_value();
    install_dir = (*guard)->install_dir;
  }
  if (auto pids = running_game(updater, install_dir); !pids.empty()) {
    KRVN_INFO(kDownloadPhaseTarget, "update refused: {} is running (pid {})", "WorldOfTanks.exe",
              pid_list(pids));
    co_return std::unexpected(AppError::validation("game_running"));
  }
  if (!planned) {
    auto refreshed = co_await refresh_manifest(updater);
    if (!refreshed) co_return std::unexpected(refreshed.error());
  }

  // The folder and its free space are asked without the lock; the figure may be a moment old.
  auto probing =
      runtime::run_blocking([&updater, &install_dir]() -> Result<std::optional<std::uint64_t>> {
        std::error_code ec;
        std::filesystem::create_directories(install_dir, ec);
        if (ec) return std::unexpected(AppError::io(common::os_error_text(ec)));
        return updater.hooks && updater.hooks->free_space ? updater.hooks->free_space(install_dir)
                                                          : free_space(install_dir);
      });
  auto free = co_await std::move(probing);
  if (!free) co_return std::unexpected(free.error());

  // One hold from the busy test to the stored job handle: no second job can slip in between.
  auto guard = lock_update_status(*updater.shared);
  if (!guard) co_return std::unexpected(guard.error());
  UpdaterShared& shared = **guard;
  if (shared.state.busy()) co_return std::unexpected(busy_refusal(shared.state));
  if (!shared.effective) co_return std::unexpected(AppError::invalid_state("manifest unavailable"));
  if (shared.pending.empty()) {
    set_update_state(updater, shared, UpdateState::of(Kind::Ready));
    co_return Result<void>();
  }
  if (shared.install_dir != install_dir) {
    co_return std::unexpected(AppError::invalid_state("the install folder changed"));
  }

  const std::uint64_t pending_bytes = api::sum_sizes(shared.pending);
  if (*free) {
    if (auto refusal = disk_space_refusal(pending_bytes, **free)) {
      KRVN_WARN(kDownloadPhaseTarget, "{}", *refusal);
      set_update_state(updater, shared, UpdateState::error(*refusal));
      co_return std::unexpected(AppError::io(*refusal));
    }
  }

  // Saved once the hold ends: the job's own saves take turns with it, and each writes the
  // record as it then stands.
  LocalIndex& index = shared.index;
  bool save_target = false;
  if (index.version && shared.selected_overlays != index.overlays &&
      shared.selected_overlays != index.target_overlays) {
    index.target_overlays = shared.selected_overlays;
    save_target = true;
  }

  auto cancel = std::make_shared<CancelSignal>();
  shared.cancel = cancel;
  shared.stop_reason.reset();
  updater.progress->downloaded = 0;
  updater.progress->total = pending_bytes;
  updater.progress->set_current_file({});
  set_update_state(updater, shared, UpdateState::of(Kind::Downloading));

  ++shared.plan_generation;
  auto files = shared.pending;
  const unsigned transfers = parallel_transfers(shared.download_threads);
  // spawn_job posts the task's first step, so it cannot take the lock before this hold ends.
  shared.job = spawn_job([updater, files = std::move(files), dir = shared.install_dir, cancel,
                          transfers]() mutable {
    return download_task(std::move(updater), std::move(files), std::move(dir), std::move(cancel),
                         transfers);
  });
  guard = std::unexpected(AppError::other("released"));
  if (save_target) {
    auto saving = runtime::run_blocking(
        [&updater, &install_dir] { return save_shared_index(*updater.shared, install_dir); });
    if (auto saved = co_await std::move(saving); !saved) {
      KRVN_WARN(kDownloadPhaseTarget, "cannot save installed.json: {}", saved.error().display());
    }
  }
  co_return Result<void>();
}

}  // namespace krvn::updater
