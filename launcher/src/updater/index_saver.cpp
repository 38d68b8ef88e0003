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
  asio::post(runtime::blocking_pool(), [self = shared_from_this()] { self->run(); });
}

void IndexSaver::run() {
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    save_once();
    const auto took = std::chrono::steady_clock::now() - start;
    JobHandle done;
    {
      std::unique_lock lock(mutex_);
      if (again_) {
        const auto pause =
            std::min<std::chrono::steady_clock::duration>(took * kPauseFactor, kMostPause);
        hurry_signal_.wait_for(lock, pause, [this] { return hurry_; });
      }
      if (std::exchange(again_, false)) continue;
      done = std::exchange(running_, nullptr);
    }
    done->finish({});
    return;
  }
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

void IndexSaver::save_once() {
  if (auto saved = save_shared_index(*shared_, install_dir_); !saved)
    KRVN_WARN(kIndexSaverTarget, "cannot save installed.json: {}", saved.error().display());
}

runtime::Task<void> IndexSaver::drained() {
  {
    std::lock_guard lock(mutex_);
    hurry_ = true;
  }
  hurry_signal_.notify_all();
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
