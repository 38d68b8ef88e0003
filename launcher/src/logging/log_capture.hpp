// Captures log events in memory for tests: installs a filter and an in-memory sink in place of
// whatever logger is installed, and puts the previous one back on destruction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace krvn::logging {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
  std::string line;  // formatted, without the trailing newline
};

class CaptureForTest {
 public:
  // `filter` uses the KRVN_LOG syntax; a malformed one gives the default filter, as KRVN_LOG does.
  explicit CaptureForTest(std::string_view filter = "trace", Clock clock = {});
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<std::string> lines() const;
  // True when some captured line contains `text`.
  bool contains(std::string_view text) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const Logger> logger_;
  std::shared_ptr<const Logger> previous_;
};

}  // namespace krvn::logging
