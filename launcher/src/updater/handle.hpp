// The game-client updater's shared handle: the record behind the status lock, the progress
// counters, the bandwidth limiter and the idle signal, and the operations that read and change
// the client state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/manifest.hpp"
#include "common/record.hpp"
#include "core/error.hpp"
#include "core/refresh_signal.hpp"
#include "updater/download_file.hpp"
#include "updater/index.hpp"
#include "updater/job.hpp"
#include "updater/state.hpp"

namespace krvn::updater {

// Where the updater publishes its events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const common::OrderedJson& payload) = 0;
};

enum class StopReason : std::uint8_t { Pause, Cancel };

// The status answer's sums over the whole client: walking a large index on every answer held
// the lock long enough to slow the download it reports on. Each is kept with what it was made
// of (a list or index put in place anew has other nodes) and made again when that no longer
// matches (status.cpp); the download's records keep it in step. Any other change in place
// resets it.
// The status answer's per-language switch sizes, by language code, with what they were made
// of: a plan's generation (a new manifest, index or selection), the index's nodes and the
// wanted optional overlays. A record of the download drops them.
struct SwitchSizes {
  std::uint64_t generation = 0;
  std::size_t index_files = 0;
  const void* index_first = nullptr;
  std::vector<std::string> optional;
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
};

struct StatusSums {
  std::optional<std::uint64_t> installed;  // of `index.files`
  std::size_t installed_files = 0;
  const void* installed_first = nullptr;
  std::filesystem::path installed_dir;
  // Of `pending`, as the plan of `pending_generation` left it: a new list comes with a new
  // generation (its storage may be the old one's), and a job only takes files out of it.
  std::optional<std::uint64_t> pending;
  std::uint64_t pending_generation = 0;
  std::size_t pending_files = 0;
  std::optional<SwitchSizes> switches;
};

struct UpdaterShared {
  UpdateState state;
  std::filesystem::path install_dir;
  std::optional<api::Manifest> manifest;
  std::optional<api::Manifest> effective;
  std::vector<std::string> selected_overlays;
  std::string game_language;
  std::vector<std::string> optional_overlays;
  std::optional<std::vector<std::string>> deferred_overlays;
  std::vector<api::ManifestFile> pending;
  LocalIndex index;
  std::shared_ptr<CancelSignal> cancel;
  std::optional<JobHandle> job;
  std::optional<std::chrono::steady_clock::time_point> last_plan;
  unsigned download_threads = 4;
  bool idle_waiter = false;
  std::optional<StopReason> stop_reason;
  // Counts job starts, published plans and every other change of the manifest, the index (but
  // a job's own records) or the plan: work made without the lock publishes only when nothing
  // changed meanwhile.
  std::uint64_t plan_generation = 0;
  StatusSums sums;
};

// The status lock. A holder that leaves by an exception poisons it for good; every later lock
// fails, so half-made changes are never read.
class SharedStatus {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();
    UpdaterShared& operator*() const { return owner_->value_; }
    UpdaterShared* operator->() const { return &owner_->value_; }

   private:
    friend class SharedStatus;
    Guard(SharedStatus* owner, std::unique_lock<std::mutex> lock);
    SharedStatus* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  SharedStatus() = default;
  explicit SharedStatus(UpdaterShared value) : value_(std::move(value)) {}

  Result<Guard> lock();
  bool poisoned() const { return poisoned_.load(); }

  // The turn of index saves made outside the lock: taken before the lock, never inside it.
  std::mutex& index_write_turn() { return index_write_turn_; }

 private:
  std::mutex mutex_;
  std::mutex index_write_turn_;
  std::atomic<bool> poisoned_{false};
  UpdaterShared value_;
};


// Seams for the jobs: the transfer of one file, the free-space probe, the process scan and the
// size check of a planned file. Empty members use the real ones.
struct JobHooks {
  using DownloadFile = std::function<runtime::Task<Result<void>>(
      std::filesystem::path install_dir, std::shared_ptr<FileContext> context,
      api::ManifestFile file, std::function<void()> leave_slot)>;
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  // The size of the regular file at the path, none when there is none.
  using FileSize = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  DownloadFile download_file;
  FreeSpace free_space;
  FileSize file_size;
  std::function<std::vector<std::uint32_t>(const std::filesystem::path&)> find_running_game;
};

// Copies share every part but the two texts and flags of `api`.
struct Updater {
  std::shared_ptr<EventSink> events;
  api::ApiClient api;
  std::shared_ptr<SharedStatus> shared;
  std::shared_ptr<UpdateProgress> progress;
  std::shared_ptr<BandwidthLimiter> limiter;
  std::shared_ptr<RefreshSignal> idle_signal;
  std::shared_ptr<const JobHooks> hooks;
};

// A handle with fresh shared parts: the state, the install folder and settings as given.
Updater make_updater(std::shared_ptr<EventSink> events, api::ApiClient api, UpdaterShared shared,
                     std::uint64_t rate_bps);
inline Updater clone_updater(const Updater& updater) { return updater; }

// Other "updater state poisoned" when a holder failed.
Result<SharedStatus::Guard> lock_update_status(SharedStatus& shared);
// Error "poisoned" when the lock is poisoned.
UpdateState current_update_state(SharedStatus& shared);
// Empty when the lock is poisoned.
std::filesystem::path updater_install_dir(SharedStatus& shared);

// Replaces the state (a real change is logged and wakes an idle waiter when a busy state ends)
// and emits "update://state" in every case. Called with the lock held.
void set_update_state(const Updater& updater, UpdaterShared& shared, UpdateState next);
// The state to show when no job runs.
UpdateState resting_state(const UpdaterShared& shared);

// ["a", "b"], the list form of log lines.
std::string list_form(const std::vector<std::string>& ids);

// Hook look-ups with the real fallbacks.
std::vector<std::uint32_t> running_game(const Updater& updater, const std::filesystem::path& dir);

}  // namespace krvn::updater
