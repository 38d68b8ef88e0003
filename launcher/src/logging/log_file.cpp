/*
 * Appends log lines to one file per UTC day through an in-memory buffer. Each write compares the
 * clock's day with the day of the open file, switches files if they differ, and then buffers the
 * line. The buffer goes out when it grows large, on flush, on a switch and on destruction. Nothing
 * here locks, so calls on one object must not overlap.
 */
#include "logging/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/fs.hpp"

namespace krvn::logging {

namespace fs = std::filesystem;

namespace {

// Compared after a line is appended, so the buffer can pass 65536 bytes by part of a line.
constexpr std::size_t kFlushThreshold = 64 * 1024;

std::string date_text(std::chrono::sys_days day) {
  std::chrono::year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace

std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point time) {
  return fmt::format("{}.{}", prefix, date_text(std::chrono::floor<std::chrono::days>(time)));
}

DailyFile::DailyFile(fs::path folder, std::string prefix, Clock clock)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}

DailyFile::~DailyFile() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<DailyFile>, std::string> DailyFile::open(fs::path folder,
                                                                       std::string prefix,
                                                                       Clock clock) {
  std::unique_ptr<DailyFile> file(
      new DailyFile(std::move(folder), std::move(prefix), std::move(clock)));
  // Opening the first file here, not at the first write, lets the caller get a bad folder as an
  // error.
  if (auto opened = file->open_for(std::chrono::floor<std::chrono::days>(file->now())); !opened) {
    return std::unexpected(opened.error());
  }
  return file;
}

std::chrono::system_clock::time_point DailyFile::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::expected<void, std::string> DailyFile::open_for(std::chrono::sys_days day) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", folder_.string(), common::os_error_text(ec)));
  }
  fs::path path = folder_ / log_file_name(prefix_, day);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", path.string(), common::os_error_text(errno)));
  }
  // The new file is already open, so a failure above leaves the old descriptor in use. Buffered
  // lines belong to the old file and must go out before fd_ changes.
  flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  day_ = day;
  return {};
}

void DailyFile::write(std::string_view line) {
  auto day = std::chrono::floor<std::chrono::days>(now());
  // A clock set back to an earlier day switches too. The switch comes before the line is buffered,
  // so the line lands in the new file.
  if (day != day_) {
    if (auto opened = open_for(day); !opened) {
      // Keep writing to the old file rather than losing lines; try again at the next midnight.
      day_ = day;
      std::fprintf(stderr, "cannot open the next log file: %s\n", opened.error().c_str());
    }
  }
  pending_ += line;
  if (pending_.size() >= kFlushThreshold) flush();
}

void DailyFile::flush() {
  std::string_view rest = pending_;
  while (fd_ >= 0 && !rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // disk full or similar: these lines are lost, the next ones may fit
    // After a short write the loop goes on with the remainder: of 100 bytes with 60 taken, the
    // next call gets the last 40.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pending_.clear();
}

}  // namespace krvn::logging
