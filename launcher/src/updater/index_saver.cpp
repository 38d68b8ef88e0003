#include "updater/index_saver.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "logging/logging.hpp"
#include "updater/index.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kIndexSaverTarget = "krvn_launcher_lib::updater::download";

// After a save the next one waits nine times as long as it took, and at most two seconds: a
// file's flush on ext4 also waits for the index's unwritten data, so saves back to back would
// make every file of a large client slower in proportion to the index. Records lost to a kill
// meanwhile are files in place that the next plan takes without a transfer.
constexpr int kPauseFactor = 9;
constexpr std::chrono::milliseconds kMostPause{2000};

}  // namespace

IndexSaver::IndexSaver(std::shared_ptr<SharedStatus> shared, std::filesystem::path install_dir)
    : shared_(std::move(shared)), install_dir_(std::move(install_dir)) {}

void IndexSaver::request() {
  std::lock_guard lock(mutex_);
  if (running_) {
    again_ = true;
    return;
  }
  running_ = std::make_shared<TaskEnd>();
  post_save();
}

void IndexSaver::post_save() {
  runtime::post_blocking("installed.json save", [self = shared_from_this()] { self->save(); });
}

void IndexSaver::save() {
  const auto start = std::chrono::steady_clock::now();
  save_once();
  const auto took = std::chrono::steady_clock::now() - start;
  JobHandle done;
  {
    std::lock_guard lock(mutex_);
    if (again_) {
      // Requests made until the next save begins are in it.
      if (hurry_) {
        again_ = false;
        post_save();
        return;
      }
      const auto pause =
          std::min<std::chrono::steady_clock::duration>(took * kPauseFactor, kMostPause);
      pause_ = std::make_shared<asio::steady_timer>(runtime::executor(), pause);
      pause_->async_wait([self = shared_from_this()](const asio::error_code&) {
        std::lock_guard held(self->mutex_);
        self->pause_.reset();
        self->again_ = false;
        self->post_save();
      });
      return;
    }
    done = std::exchange(running_, nullptr);
  }
  done->finish({});
}

Result<void> save_shared_index(SharedStatus& status, const std::filesystem::path& install_dir,
                               const std::function<void()>& before) {
  // The text is made inside the turn, so the last one made is the last one written.
  std::lock_guard turn(status.index_write_turn());
  if (before) before();
  Result<std::string> text = std::unexpected(AppError::other("updater state poisoned"));
  {
    // Only the serialisation needs the record; the write and its flush happen without it.
    auto guard = lock_update_status(status);
    if (!guard) return std::unexpected(guard.error());
    text = serialize_index((*guard)->index);
  }
  if (!text) return std::unexpected(text.error());
  return write_index(*text, install_dir);
}

void IndexSaver::recorded(const std::string& path, std::optional<LocalFile> file) {
  changes_.emplace_back(path, std::move(file));
}

void IndexSaver::save_once() {
  // Serialising a large index under the lock made every status answer and record wait for it:
  // the lock is held only to take the changes since the last save and the short members.
  std::lock_guard turn(shared_->index_write_turn());
  std::vector<std::pair<std::string, std::optional<LocalFile>>> changes;
  std::size_t files = 0;
  {
    auto guard = lock_update_status(*shared_);
    if (!guard) {
      KRVN_WARN(kIndexSaverTarget, "cannot save installed.json: {}", guard.error().display());
      return;
    }
    const LocalIndex& index = (*guard)->index;
    if (!copy_) {
      copy_ = index;  // once per job, before its first record
      changes_.clear();
    }
    changes.swap(changes_);
    copy_->version = index.version;
    copy_->overlays = index.overlays;
    copy_->target_overlays = index.target_overlays;
    files = index.files.size();
  }
  for (auto& [path, file] : changes) {
    if (file) {
      copy_->files.insert_or_assign(std::move(path), std::move(*file));
    } else {
      copy_->files.erase(path);
    }
  }
  if (copy_->files.size() != files) {
    // The record changed in a way the job did not tell: the copy is made again.
    KRVN_WARN(kIndexSaverTarget, "installed.json: the saved copy drifted from the record");
    auto guard = lock_update_status(*shared_);
    if (!guard) return;
    copy_ = (*guard)->index;
    changes_.clear();
  }
  auto text = serialize_index(*copy_);
  Result<void> saved = text ? write_index(*text, install_dir_) : Result<void>(std::unexpected(text.error()));
  if (!saved) KRVN_WARN(kIndexSaverTarget, "cannot save installed.json: {}", saved.error().display());
  std::lock_guard lock(mutex_);
  failure_ = saved ? std::nullopt : std::optional<AppError>(saved.error());
}

std::optional<AppError> IndexSaver::last_failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

runtime::Task<void> IndexSaver::drained() {
  {
    std::lock_guard lock(mutex_);
    hurry_ = true;
    if (pause_) pause_->cancel();
  }
  for (;;) {
    JobHandle running;
    {
      std::lock_guard lock(mutex_);
      running = running_;
    }
    if (!running) co_return;
    co_await running->wait();
  }
}

}  // namespace krvn::updater
