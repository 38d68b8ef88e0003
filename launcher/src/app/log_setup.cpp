/*
 * Chooses and creates the log folder, trims old log files and wires up the process-wide logger.
 * init_logging builds from the far end: the daily file, the writer that takes it over, then the
 * logger that feeds the writer. LogWriterGuard holds the last two and takes them down in the
 * opposite order. A failed step in init_logging comes back as text, while folder creation and
 * pruning carry on past errors.
 */
#include "app/log_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "build_config.hpp"
#include "common/fs.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "core/config.hpp"
#include "platform/folders.hpp"

namespace krvn::logging {

namespace fs = std::filesystem;

fs::path log_folder() {
  fs::path folder;
  if (std::optional<fs::path> local = platform::local_app_data()) {
    folder = *local / build::kAppId / "logs";
  } else {
    folder = platform::temp_dir() / common::kLauncherStem;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    std::string text =
        fmt::format("cannot create log dir {}: {}\n", folder.string(), common::os_error_text(ec));
    std::fputs(text.c_str(), stderr);
  }
  return folder;
}

void prune_old_logs(const fs::path& folder, std::string_view prefix) {
  struct Candidate {
    fs::path path;
    struct timespec modified;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off still goes on to the sort, with the entries gathered so far.
    if (ec) break;
    const fs::path& path = it->path();
    if (!common::starts_with(common::lossy_utf8(path.filename().native()), prefix)) continue;
    // The entry itself, not what a link points at: a link is what would be deleted.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    candidates.push_back({path, st.st_mtim});
  }
  // Newest first, by seconds and then nanoseconds; equal times keep their listing order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    return a.modified.tv_nsec > b.modified.tv_nsec;
  });
  // With nine candidates, indices 7 and 8 are deleted; with seven or fewer the loop does not run.
  for (std::size_t i = kKeptLogFiles; i < candidates.size(); ++i) {
    ::unlink(candidates[i].path.c_str());  // a folder or a busy file simply stays
  }
}

LogWriterGuard::LogWriterGuard(std::shared_ptr<const Logger> logger,
                               std::shared_ptr<AsyncWriter> writer)
    : logger_(std::move(logger)), writer_(std::move(writer)) {}

LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&& other) noexcept {
  // Without this test a self-move would stop the guard's own writer.
  if (this != &other) {
    release();
    logger_ = std::move(other.logger_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogWriterGuard::~LogWriterGuard() { release(); }

void LogWriterGuard::flush() const {
  if (writer_) writer_->flush();
}

// The logger goes first, so that new lines no longer reach the writer through it when the writer
// stops. The tests and resets make this harmless on an empty or moved-from guard and on a second
// call.
void LogWriterGuard::release() {
  if (logger_) uninstall_logger(logger_.get());
  if (writer_) writer_->stop();
  logger_.reset();
  writer_.reset();
}

std::expected<LogWriterGuard, std::string> init_logging(const fs::path& folder,
                                                        std::string_view prefix,
                                                        LogOptions options) {
  auto file = DailyFile::open(folder, std::string(prefix), options.clock);
  if (!file) return std::unexpected("initializing rolling file appender failed: " + file.error());

  auto writer = AsyncWriter::start(std::move(*file), options.queue_capacity);
  if (!writer) return std::unexpected("starting the log writer thread failed: " + writer.error());

  // A filter given in the options wins, and the environment is then not read.
  Filter filter =
      options.filter ? std::move(*options.filter) : filter_from_env_value(process_env("KRVN_LOG"));
  auto logger = std::make_shared<const Logger>(Logger{std::move(filter), *writer, options.clock});
  // No guard exists yet at this point, so a refused installation has to stop the new writer by
  // hand.
  if (!install_logger(logger)) {
    (*writer)->stop();
    return std::unexpected(
        std::string("installing the process-wide logger failed: a logger is already installed"));
  }
  return LogWriterGuard(std::move(logger), std::move(*writer));
}

}  // namespace krvn::logging
