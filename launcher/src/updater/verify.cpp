/*
 * Checks the client on disk against a manifest, rebuilds the index from the files that match and
 * queues the others for download. verify_command picks the target, switches to Verifying and
 * spawns verify_task, whose workers draw files from one shared Work and leave a verdict for each.
 * The task then swaps in the new index, removes obsolete files, saves the index and either ends in
 * Ready or starts a download. The status lock is taken for short steps and released around the
 * manifest fetch, hashing, disk changes and the download start.
 */
#include "updater/verify.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <vector>

#include "api/client_manifest.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"
#include "updater/download_phase.hpp"
#include "updater/index_saver.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kVerifyTarget = "krvn_launcher_lib::updater";
using Kind = UpdateState::Kind;

// Unchecked is the starting value and stays on files no worker reached. Like Stopped it says
// nothing about the file, so either one ends the run without touching the index.
enum class Verdict : std::uint8_t { Unchecked, Intact, Broken, Stopped };

// Shared by all workers. `files` points into verify_task's own manifest, so that task has to wait
// for every worker before it ends. `verdicts` gets its full length beforehand and each slot is
// written only by the worker that drew its number, so it needs no lock.
struct Work {
  const std::vector<api::ManifestFile>* files;
  std::filesystem::path install_dir;
  std::shared_ptr<CancelSignal> cancel;
  std::shared_ptr<UpdateProgress> progress;
  std::vector<Verdict> verdicts;
  std::atomic<std::size_t> next{0};
};

runtime::Task<Verdict> check_file(Work& work, const api::ManifestFile& file) {
  work.progress->set_current_file(file.path);
  auto target = safe_join(work.install_dir, file.path);
  if (!target) co_return Verdict::Broken;
  std::error_code ec;
  // The link itself is examined, not what it points to, so a symbolic link counts as broken even
  // if its target has the right content.
  const auto status = std::filesystem::symlink_status(*target, ec);
  std::uint64_t size = 0;
  if (!ec && std::filesystem::is_regular_file(status)) size = std::filesystem::file_size(*target, ec);
  if (ec || !std::filesystem::is_regular_file(status) || size != file.size) {
    // A wrong size settles the verdict without hashing. The file's full size is still added, so
    // the progress moves on as if it had been read.
    work.progress->downloaded += file.size;
    co_return Verdict::Broken;
  }
  // Points at the counter but shares ownership of the whole progress object, which keeps the
  // counter alive while the hash runs.
  std::shared_ptr<std::atomic<std::uint64_t>> counter(work.progress, &work.progress->downloaded);
  auto digest = co_await hash_file(*target, work.cancel, counter);
  if (digest) {
    co_return common::ascii_lower(*digest) == common::ascii_lower(file.sha256) ? Verdict::Intact
                                                                                : Verdict::Broken;
  }
  // A cancelled read is no proof of damage, while other read errors count as broken and put the
  // file up for download.
  if (digest.error().kind() == AppError::Kind::Cancelled) co_return Verdict::Stopped;
  KRVN_WARN(kVerifyTarget, "verify {}: {}", file.path, digest.error().display());
  co_return Verdict::Broken;
}

// Takes files in manifest order until none is left or the signal fires.
runtime::Task<void> worker(std::shared_ptr<Work> work) {
  while (true) {
    // The atomic step gives each number to one worker; a number past the end means no files are
    // left.
    const std::size_t i = work->next.fetch_add(1);
    if (i >= work->files->size()) co_return;
    if (work->cancel->is_set()) {
      work->verdicts[i] = Verdict::Stopped;
      co_return;
    }
    work->verdicts[i] = co_await check_file(*work, (*work->files)[i]);
  }
}

runtime::Task<void> verify_task(Updater updater, api::Manifest target, std::vector<std::string> ids,
                                std::filesystem::path install_dir,
                                std::shared_ptr<CancelSignal> cancel) {
  ProgressTicker ticker(updater, "verify", cancel);
  auto work = std::make_shared<Work>();
  work->files = &target.files;
  work->install_dir = install_dir;
  work->cancel = cancel;
  work->progress = updater.progress;
  work->verdicts.assign(target.files.size(), Verdict::Unchecked);
  std::vector<JobHandle> workers;
  for (unsigned i = 0; i < kVerifyParallel; ++i) {
    workers.push_back(spawn_job([work] { return worker(work); }));
  }
  // All workers have to finish before the verdicts are read and before `target`, which they read
  // through a pointer, goes away.
  for (auto& w : workers) co_await w->wait();
  co_await ticker.stop();
  emit_progress(updater, "verify", 0);

  bool stopped = false;
  LocalIndex rebuilt;
  std::vector<api::ManifestFile> broken;
  for (std::size_t i = 0; i < target.files.size(); ++i) {
    const auto& file = target.files[i];
    switch (work->verdicts[i]) {
      case Verdict::Intact:
        rebuilt.files[file.path] = LocalFile{file.size, file.sha256};
        break;
      case Verdict::Broken:
        broken.push_back(file);
        break;
      case Verdict::Stopped:
      case Verdict::Unchecked:
        stopped = true;
        break;
    }
  }

  // The job ends in the record; the state stays Verifying until the disk matches it.
  auto end_job = [&](UpdaterShared& shared) {
    shared.job.reset();
    shared.cancel.reset();
    shared.stop_reason.reset();
  };
  std::vector<std::string> obsolete;
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return;
    UpdaterShared& shared = **guard;
    // The signal is tested as well, since it can fire after the last verdict. Index and pending
    // list stay as they were.
    if (stopped || cancel->is_set()) {
      end_job(shared);
      set_update_state(updater, shared, resting_state(shared));
      co_return;
    }
    KRVN_INFO(kVerifyTarget, "verify: {} of {} files broken", broken.size(), target.files.size());
    // Only a fully intact client takes the target's version and overlays. With 3 of 500 files
    // broken, the index lists 497 files, keeps its old version, and the 3 become pending.
    if (broken.empty()) {
      set_index_version(rebuilt, target.version, ids);
    } else {
      rebuilt.version = shared.index.version;
      rebuilt.overlays = shared.index.overlays;
      rebuilt.target_overlays = shared.index.target_overlays;
    }
    // Has to come before the next line, which replaces the old index it compares with the target.
    obsolete = obsolete_paths(shared.index, target.files);
    shared.index = std::move(rebuilt);
    shared.pending = std::move(broken);
    // Index and pending list are replaced without a new plan generation, so the marks alone might
    // not show that the kept sums are stale.
    shared.sums = {};
  }
  // Deleted before the index without them is saved, and neither under the lock.
  auto saving = runtime::run_blocking([&updater, &obsolete, &install_dir, &target] {
    return save_shared_index(*updater.shared, install_dir,
                             [&] {
                               if (obsolete.empty()) return;
                               remove_installed_files(obsolete, ListedNames(target.files),
                                                      install_dir);
                             });
  });
  // A failed save is only logged; the index in memory stands and the run goes on.
  if (auto saved = co_await std::move(saving); !saved) {
    KRVN_WARN(kVerifyTarget, "cannot save installed.json: {}", saved.error().display());
  }

  auto guard = lock_update_status(*updater.shared);
  if (!guard) co_return;
  UpdaterShared& shared = **guard;
  end_job(shared);
  // A cancel during the save keeps the rebuilt index and pending list but starts no download.
  if (cancel->is_set()) {
    set_update_state(updater, shared, resting_state(shared));
    co_return;
  }
  if (shared.pending.empty()) {
    set_update_state(updater, shared, UpdateState::of(Kind::Ready));
    co_return;
  }
  // Leaves Verifying before the download is tried, so a failed start does not leave the client
  // shown as busy.
  set_update_state(updater, shared,
                   shared.index.files.empty() ? UpdateState::of(Kind::NotInstalled)
                                              : UpdateState::available(target.version));
  // Overwriting the guard releases the lock before the await; `shared` must not be used after
  // this.
  guard = std::unexpected(AppError::other("released"));
  if (auto started = co_await start_download(updater); !started) {
    KRVN_ERROR(kVerifyTarget, "auto-start after verify failed: {}", started.error().display());
  }
}

AppError verify_busy_refusal(const UpdateState& state) {
  return AppError::invalid_state(fmt::format("cannot verify while {}", state.debug()));
}

}  // namespace

runtime::Task<Result<void>> verify_command(Updater updater) {
  std::optional<api::Manifest> target;
  std::vector<std::string> ids;
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    if ((*guard)->state.busy()) co_return std::unexpected(verify_busy_refusal((*guard)->state));
    target = (*guard)->effective;
    ids = (*guard)->selected_overlays;
  }
  if (!target) {
    auto fetched = co_await api::api_manifest(updater.api);
    if (!fetched) co_return std::unexpected(fetched.error());
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    UpdaterShared& shared = **guard;
    // The lock was free during the fetch, so another job may have started meanwhile.
    if (shared.state.busy()) co_return std::unexpected(verify_busy_refusal(shared.state));
    // Checked before anything is stored, so a refused manifest leaves the shared record unchanged.
    auto checked = checked_selection(*fetched, shared.game_language, shared.optional_overlays);
    if (!checked) co_return std::unexpected(checked.error());
    Selection& selection = *checked;
    shared.manifest = std::move(*fetched);
    shared.selected_overlays = selection.ids;
    shared.last_plan = std::chrono::steady_clock::now();
    ++shared.plan_generation;
    target = std::move(selection.effective);
    ids = std::move(selection.ids);
  }

  // One hold from the busy test to the stored job handle.
  auto guard = lock_update_status(*updater.shared);
  if (!guard) co_return std::unexpected(guard.error());
  UpdaterShared& shared = **guard;
  if (shared.state.busy()) co_return std::unexpected(verify_busy_refusal(shared.state));
  shared.effective = *target;
  auto cancel = std::make_shared<CancelSignal>();
  shared.cancel = cancel;
  shared.stop_reason.reset();
  updater.progress->downloaded = 0;
  updater.progress->total = target->total_size;
  updater.progress->set_current_file({});
  set_update_state(updater, shared, UpdateState::of(Kind::Verifying));
  ++shared.plan_generation;
  // The handle is stored while the lock is held. The job needs the same lock to clear it in
  // end_job, so even a very quick run cannot finish first and leave a dead handle behind.
  shared.job = spawn_job([updater, target = std::move(*target), ids = std::move(ids),
                          dir = shared.install_dir, cancel]() mutable {
    return verify_task(std::move(updater), std::move(target), std::move(ids), std::move(dir),
                       std::move(cancel));
  });
  co_return Result<void>();
}

}  // namespace krvn::updater
