/*
 * Moves lines from logging threads to a LineTarget on one background thread. Callers add to a
 * bounded queue under the mutex; the thread takes the whole queue at once and writes it unlocked,
 * so callers do not wait for the disk.
 */
#include "logging/log_writer.hpp"

#include <pthread.h>

#include <system_error>

namespace krvn::logging {

AsyncWriter::AsyncWriter(std::unique_ptr<LineTarget> target, std::size_t capacity)
    : target_(std::move(target)), capacity_(capacity) {}

std::expected<std::shared_ptr<AsyncWriter>, std::string> AsyncWriter::start(
    std::unique_ptr<LineTarget> target, std::size_t capacity) {
  std::shared_ptr<AsyncWriter> writer(new AsyncWriter(std::move(target), capacity));
  try {
    // The thread holds a raw pointer and does not keep the writer alive; the destructor joins it
    // before the members go.
    writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return writer;
}

AsyncWriter::~AsyncWriter() { stop(); }

void AsyncWriter::push(const Event&, std::string line) { enqueue(std::move(line)); }

bool AsyncWriter::enqueue(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

void AsyncWriter::flush() {
  std::unique_lock lock(mutex_);
  // finished_ ends the wait once the thread is gone.
  idle_.wait(lock, [&] { return (queue_.empty() && !busy_) || finished_; });
}

void AsyncWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // A thread cannot join itself, hence the id check.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AsyncWriter::run() {
  ::pthread_setname_np(::pthread_self(), "log-writer");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping with nothing left
    std::deque<std::string> batch;
    batch.swap(queue_);
    // Set under the same lock as the swap; otherwise flush() could take the emptied queue for
    // written lines.
    busy_ = true;
    lock.unlock();
    for (const std::string& line : batch) target_->write(line);
    target_->flush();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  finished_ = true;
  lock.unlock();
  idle_.notify_all();
}

}  // namespace krvn::logging
