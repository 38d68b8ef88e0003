// Saves of the shared index while a job records finished files: one write at a time, off the
// runtime's threads and outside the updater lock, and at most one more waiting, which takes
// every record made meanwhile. The next save waits a while after each one (see save()), unless
// someone waits for the saves to end; the wait is a timer on the runtime, and only the writes
// take a thread of the blocking pool.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "core/runtime.hpp"
#include "updater/handle.hpp"

namespace krvn::updater {

// Saves the shared index without holding the lock over the write: `before` (deletions the
// index must not outlive) runs first in the write's turn, then the text is made under the lock
// and written. Saves take turns, so a text made earlier never lands over one made later.
Result<void> save_shared_index(SharedStatus& status, const std::filesystem::path& install_dir,
                               const std::function<void()>& before = {});

class IndexSaver : public std::enable_shared_from_this<IndexSaver> {
 public:
  IndexSaver(std::shared_ptr<SharedStatus> shared, std::filesystem::path install_dir);

  // The job's changes of `index.files`, told under the updater lock as they are made there
  // (none: the entry was erased). A save copies only these into its own copy of the index and
  // serialises that copy without the lock.
  void recorded(const std::string& path, std::optional<LocalFile> file);
  // Asks for a save of the index as it stands when the save begins. May be called with the
  // updater lock held; never waits for it.
  void request();
  // Resumes once every requested save has been written or has failed (logged); a save that
  // waits for its turn is written at once.
  runtime::Task<void> drained();
  // Why the last save written failed; none once one has succeeded.
  std::optional<AppError> last_failure();

 private:
  // Writes one save on the blocking pool, then ends the run or sets the timer for the next.
  void save();
  void post_save();  // with mutex_ held
  void save_once();

  std::shared_ptr<SharedStatus> shared_;
  std::filesystem::path install_dir_;
  std::mutex mutex_;  // taken inside the updater lock, never around it
  JobHandle running_;  // the run's end while saves are written or waited for
  std::shared_ptr<asio::steady_timer> pause_;  // while the next save waits
  bool again_ = false;
  bool hurry_ = false;
  // Changes not yet in `copy_`: used under the updater lock only.
  std::vector<std::pair<std::string, std::optional<LocalFile>>> changes_;
  // The index as the last save read it: used in the write's turn only.
  std::optional<LocalIndex> copy_;
  std::optional<AppError> failure_;  // under mutex_
};

}  // namespace krvn::updater
