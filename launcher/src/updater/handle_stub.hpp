// The game-client updater handle as far as the core needs it: the client state behind the
// status lock, the event sink and the download budget. The updater subsystem fills in the
// planning, the index and the jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "common/record.hpp"
#include "common/sync.hpp"

namespace krvn::updater {

struct UpdateState {
  enum class Kind : std::uint8_t {
    NotInstalled,
    UpdateAvailable,  // text: the remote version
    Downloading,
    Paused,
    Verifying,
    Ready,
    Running,
    Error,  // text: the message
  };
  Kind kind = Kind::NotInstalled;
  std::string text;

  bool busy() const {
    return kind == Kind::Downloading || kind == Kind::Verifying || kind == Kind::Running;
  }
  std::string_view name() const;
  // The page's form: {"state": name, ...}.
  common::OrderedJson to_json() const;
  bool operator==(const UpdateState&) const = default;
};

// Where the updater publishes its events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const common::OrderedJson& payload) = 0;
};

struct UpdaterShared {
  UpdateState state;
  std::uint8_t download_threads = 4;
  std::filesystem::path install_dir;
  std::string game_language;
  std::vector<std::string> optional_overlays;
  bool job_running = false;
};

struct RateLimiter {
  explicit RateLimiter(std::uint64_t bytes_per_sec) : rate(bytes_per_sec) {}
  std::atomic<std::uint64_t> rate;  // bytes per second, 0 is no limit
};

// Copies share every part.
struct Updater {
  api::ApiClient api;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<common::Poisonable<UpdaterShared>> shared;
  std::shared_ptr<RateLimiter> limiter;
  std::shared_ptr<common::WakeSignal> job_finished;
};

// True when "installed.json" in `dir` records an installed version.
bool index_records_version(const std::filesystem::path& dir);

// The client state read under the status lock; a poisoned lock gives Error.
UpdateState current_update_state(const Updater& updater);
// A copy of the install folder; empty when the status lock is poisoned.
std::filesystem::path updater_install_dir(const Updater& updater);

// Replaces the state (logging a real change), wakes the job-finished signal when a busy state
// ends under a running job, and emits "update://state" in every case. Called with the lock held.
void set_update_state(EventSink& events, common::WakeSignal& job_finished, UpdaterShared& shared,
                      UpdateState next);

}  // namespace krvn::updater
