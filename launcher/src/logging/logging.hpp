// Process-wide logger: level filter by target prefix, formatting on the caller's thread, a
// bounded queue and one writer thread that owns the daily files (app/log_setup.hpp installs it).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "logging/log_filter.hpp"

namespace krvn::logging {

struct LogField {
  std::string name;
  std::string value;
};

// Source of "now" for time stamps and the daily file; injectable so tests can cross midnight.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// One event as the logger saw it, handed to the sink together with its formatted line.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
};

// Where formatted lines go. push is called on the logging thread and must never block on I/O.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `line` ends in '\n'.
  virtual void push(const Event& event, std::string line) = 0;
};

struct Logger {
  Filter filter;
  std::shared_ptr<LineSink> sink;
  Clock clock;  // empty: the system clock
};

// True when the installed filter lets an event of this level and target through. With no
// logger installed nothing is enabled.
bool enabled(Level level, std::string_view target);

// Formats the line and queues it; never waits for the disk. Dropped when no logger is installed
// or the filter refuses it.
void write(Level level, std::string_view target, std::string message,
           std::vector<LogField> fields = {});

// "2026-12-14T10:00:00.123456Z  INFO target: message k=v\n". Control characters in the message
// and the fields are escaped (\n, \r, \t, any other as \u{1b}), so one event
// stays one line.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const LogField> fields = {});

// RFC 3339 in UTC with microseconds and "Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Installs the process-wide logger; false when one is installed already.
bool install_logger(std::shared_ptr<const Logger> logger);
// Removes `logger` if it is the installed one.
void uninstall_logger(const Logger* logger);
// Puts `logger` (or none) in place and returns what was installed; for test captures.
std::shared_ptr<const Logger> exchange_logger(std::shared_ptr<const Logger> logger);

}  // namespace krvn::logging

#define KRVN_LOG(level, target, ...)                                     \
  do {                                                                   \
    if (::krvn::logging::enabled(level, target))                         \
      ::krvn::logging::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
// `fields` is one expression (parenthesise a braced list):
//   KRVN_EVENT(Level::Info, kTarget, (std::vector<LogField>{{"path", p}}), "saved {}", n);
#define KRVN_EVENT(level, target, fields, ...)                                   \
  do {                                                                           \
    if (::krvn::logging::enabled(level, target))                                 \
      ::krvn::logging::write(level, target, ::fmt::format(__VA_ARGS__), fields); \
  } while (0)
#define KRVN_TRACE(target, ...) KRVN_LOG(::krvn::logging::Level::Trace, target, __VA_ARGS__)
#define KRVN_DEBUG(target, ...) KRVN_LOG(::krvn::logging::Level::Debug, target, __VA_ARGS__)
#define KRVN_INFO(target, ...) KRVN_LOG(::krvn::logging::Level::Info, target, __VA_ARGS__)
#define KRVN_WARN(target, ...) KRVN_LOG(::krvn::logging::Level::Warn, target, __VA_ARGS__)
#define KRVN_ERROR(target, ...) KRVN_LOG(::krvn::logging::Level::Error, target, __VA_ARGS__)
