/*
 * Replaces the current logger with one that keeps events in memory, and puts the former one back
 * on destruction. The constructor builds a logger around a shared Sink and installs it; the query
 * methods work on copies of what that Sink has gathered.
 */
#include "logging/log_capture.hpp"

#include <mutex>

namespace krvn::logging {

class CaptureForTest::Sink final : public LineSink {
 public:
  void push(const Event& event, std::string line) override {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(mutex_);
    events_.push_back(CapturedEvent{event.level,
                                    std::string(event.target),
                                    std::string(event.message),
                                    {event.fields.begin(), event.fields.end()},
                                    std::move(line)});
  }

  std::vector<CapturedEvent> events() const {
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::lock_guard lock(mutex_);
    return events_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

CaptureForTest::CaptureForTest(std::string_view filter, Clock clock)
    : sink_(std::make_shared<Sink>()) {
  logger_ = std::make_shared<const Logger>(
      Logger{filter_from_env_value(std::string(filter)), sink_, std::move(clock)});
  previous_ = exchange_logger(logger_);
}

// Restores whatever was installed at construction, so nested captures must end in reverse order.
CaptureForTest::~CaptureForTest() { exchange_logger(std::move(previous_)); }

std::vector<CapturedEvent> CaptureForTest::events() const { return sink_->events(); }

std::vector<std::string> CaptureForTest::lines() const {
  std::vector<std::string> lines;
  // Moving the lines out is fine because events() returned a copy.
  for (CapturedEvent& event : sink_->events()) lines.push_back(std::move(event.line));
  return lines;
}

bool CaptureForTest::contains(std::string_view text) const {
  for (const CapturedEvent& event : sink_->events()) {
    if (event.line.find(text) != std::string::npos) return true;
  }
  return false;
}

void CaptureForTest::clear() { sink_->clear(); }

}  // namespace krvn::logging
