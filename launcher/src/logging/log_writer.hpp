// Background writer: a bounded queue of lines in front of one thread that owns the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/log_file.hpp"
#include "logging/logging.hpp"

namespace krvn::logging {

inline constexpr std::size_t kDefaultQueueCapacity = 128000;

class AsyncWriter final : public LineSink {
 public:
  // Starts the thread "log-writer"; the error says why it could not start.
  static std::expected<std::shared_ptr<AsyncWriter>, std::string> start(
      std::unique_ptr<LineTarget> target, std::size_t capacity = kDefaultQueueCapacity);
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  void push(const Event& event, std::string line) override;
  // Queues a line; false when the queue is full or the writer stopped (the line is dropped).
  bool enqueue(std::string line);
  // Waits until every line queued so far is written to the target.
  void flush();
  // Writes what is queued, then ends and joins the thread. Later lines are dropped.
  void stop();

 private:
  AsyncWriter(std::unique_ptr<LineTarget> target, std::size_t capacity);
  void run();

  std::unique_ptr<LineTarget> target_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace krvn::logging
