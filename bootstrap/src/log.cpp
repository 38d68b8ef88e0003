/*
 * Appends time-stamped lines to the log, opening and closing the file on each call so that threads
 * share no descriptor. A failed open or write is passed over in silence, and the size is looked at
 * after the write.
 */
#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace krvn::bootstrap {

std::uint64_t log_timestamp(std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string format_log_line(std::uint64_t timestamp, std::string_view message) {
  return fmt::format("[{}] {}\n", timestamp, message);
}

void append_log(const std::filesystem::path& program_dir, std::string_view message) {
  const std::filesystem::path path = program_dir / kLogFileName;
  const std::string line =
      format_log_line(log_timestamp(std::chrono::system_clock::now()), message);
  // One write per line, so lines of the two threads never interleave.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // An interrupted write is repeated; after a short one the loop goes on with the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // The line that takes the file past the cap is deleted with it; at exactly 524288 bytes the file
  // stays.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogSizeCap) {
    ::unlink(path.c_str());
  }
}

}  // namespace krvn::bootstrap
