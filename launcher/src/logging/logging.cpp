/*
 * Holds the one process-wide logger and turns log calls into finished lines for its sink. A write
 * takes its own reference to the logger under a shared lock, checks the filter, formats the line
 * on the calling thread and pushes it with the lock released. Installing, removing and exchanging
 * take the lock exclusively.
 */
#include "logging/logging.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace krvn::logging {

namespace {

// Read on every log call, written only at set-up, shutdown and by test captures.
std::shared_mutex g_mutex;
std::shared_ptr<const Logger> g_logger;

// Returns a copy of the pointer, so the logger and its sink outlive a removal that happens while a
// write is still using them.
std::shared_ptr<const Logger> installed() {
  std::shared_lock lock(g_mutex);
  return g_logger;
}

std::chrono::system_clock::time_point now_of(const Logger& logger) {
  return logger.clock ? logger.clock() : std::chrono::system_clock::now();
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(g_mutex);
  return g_logger != nullptr && g_logger->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string message,
           std::vector<LogField> fields) {
  std::shared_ptr<const Logger> logger = installed();
  // The filter is asked again although the macros call enabled() first: the logger may have been
  // exchanged in between, and write() can be called directly.
  if (logger == nullptr || logger->sink == nullptr || !logger->filter.allows(level, target)) {
    return;
  }
  std::string line = format_line(now_of(*logger), level, target, message, fields);
  // The Event only views this call's arguments, so a sink that keeps it beyond push must copy the
  // texts, as CapturedEvent's strings allow.
  logger->sink->push(Event{level, target, message, fields}, std::move(line));
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time);
  // floor rounds down also before 1970, so the time of day is never negative: one microsecond
  // before the epoch gives 1969-12-31T23:59:59.999999Z.
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

namespace {

// Messages and values carry text from servers and files; a raw line break in them would start
// a forged line of its own, so control characters are written as escapes.
void append_escaped(std::string& line, std::string_view text) {
  for (const char c : text) {
    // Unsigned, so the bytes of UTF-8 text from 0x80 up compare as large values and pass
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += fmt::format("\\u{{{:x}}}", byte);
    }
  }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const LogField> fields) {
  std::string line = format_timestamp(time);
  line += fmt::format(" {:>5} ", level_name(level));
  line += target;
  line += ": ";
  append_escaped(line, message);
  // An empty message needs no blank before the first field: "target: k=v", but "target: saved
  // k=v".
  bool first = message.empty();
  for (const LogField& field : fields) {
    if (!first) line += ' ';
    first = false;
    append_escaped(line, field.name);
    line += '=';
    append_escaped(line, field.value);
  }
  line += '\n';
  return line;
}

bool install_logger(std::shared_ptr<const Logger> logger) {
  std::unique_lock lock(g_mutex);
  // Test and assignment share one exclusive lock, so of two concurrent installs only one succeeds.
  if (g_logger != nullptr) return false;
  g_logger = std::move(logger);
  return true;
}

void uninstall_logger(const Logger* logger) {
  std::shared_ptr<const Logger> removed;  // released outside the lock
  std::unique_lock lock(g_mutex);
  // Compared by address, so a logger put in place by someone else stays.
  if (g_logger.get() == logger) removed = std::exchange(g_logger, nullptr);
}

std::shared_ptr<const Logger> exchange_logger(std::shared_ptr<const Logger> logger) {
  std::unique_lock lock(g_mutex);
  // The old logger goes to the caller, so it is not destroyed under the lock.
  return std::exchange(g_logger, std::move(logger));
}

}  // namespace krvn::logging
