#include "updater/index_saver.hpp"

#include <utility>

#include "logging/logging.hpp"
#include "updater/index.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kIndexSaverTarget = "krvn_launcher_lib::updater::download";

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
    save_once();
    JobHandle done;
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(again_, false)) continue;
      done = std::exchange(running_, nullptr);
    }
    done->finish({});
    return;
  }
}

void IndexSaver::save_once() {
  Result<std::string> text = std::unexpected(AppError::other("updater state poisoned"));
  {
    // Only the serialisation needs the record; the write and its flush happen without it.
    auto guard = lock_update_status(*shared_);
    if (!guard) return;
    text = serialize_index((*guard)->index);
  }
  Result<void> saved = text ? write_index(*text, install_dir_) : std::unexpected(text.error());
  if (!saved)
    KRVN_WARN(kIndexSaverTarget, "cannot save installed.json: {}", saved.error().display());
}

runtime::Task<void> IndexSaver::drained() {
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
