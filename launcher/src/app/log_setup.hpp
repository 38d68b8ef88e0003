// Where the daily log lives, removal of old log files, and the set-up of the process-wide logger.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log_filter.hpp"
#include "logging/log_writer.hpp"
#include "logging/logging.hpp"

namespace krvn::logging {

inline constexpr std::string_view kLogPrefix = "launcher.log";
inline constexpr std::size_t kKeptLogFiles = 7;

// Local application data / app id / "logs", else the temporary folder / "krvn-launcher". Creates
// it; a failure is written to standard error and otherwise ignored (the file writer tries again).
std::filesystem::path log_folder();

// Deletes all but the kKeptLogFiles newest entries whose name begins with `prefix` (byte-wise).
// Never fails; whatever cannot be listed, read or deleted is left alone.
void prune_old_logs(const std::filesystem::path& folder, std::string_view prefix);

// Holding it keeps the writer running; destruction uninstalls the logger, writes what is queued
// and joins the writer thread.
class LogWriterGuard {
 public:
  LogWriterGuard() = default;
  LogWriterGuard(std::shared_ptr<const Logger> logger, std::shared_ptr<AsyncWriter> writer);
  LogWriterGuard(LogWriterGuard&&) noexcept = default;
  LogWriterGuard& operator=(LogWriterGuard&& other) noexcept;
  ~LogWriterGuard();

  // Waits until every line logged so far is on disk.
  void flush() const;

 private:
  void release();

  std::shared_ptr<const Logger> logger_;
  std::shared_ptr<AsyncWriter> writer_;
};

struct LogOptions {
  Clock clock;  // empty: the system clock
  std::size_t queue_capacity = kDefaultQueueCapacity;
  std::optional<Filter> filter;  // empty: from KRVN_LOG
};

// Opens today's file in `folder`, starts the writer thread, installs the filter (KRVN_LOG or the
// default) as the process-wide logger. The error is the text start-up ends with.
std::expected<LogWriterGuard, std::string> init_logging(const std::filesystem::path& folder,
                                                        std::string_view prefix,
                                                        LogOptions options = {});

}  // namespace krvn::logging
