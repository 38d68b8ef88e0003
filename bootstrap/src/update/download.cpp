#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "update/background_sha256.hpp"
#include "update/messages.hpp"
#include "update/names.hpp"

namespace krvn::bootstrap::update {
namespace {

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // 0 or the errno of the close.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::expected<Downloaded, std::string> download_package(const std::filesystem::path& program_dir,
                                                        const Platform& platform,
                                                        UpdateAgent& agent,
                                                        const ProgressFn& progress,
                                                        std::uint64_t max_bytes) {
  if (!is_http_url(platform.url)) {
    return std::unexpected("download: url is not http or https: " + escape_for_log(platform.url));
  }
  Downloaded out;
  out.file = program_dir / kPackageTmpName;
  std::optional<std::uint64_t> total;
  std::unique_ptr<File> file;
  std::optional<BackgroundSha256> digest;
  std::string open_error;
  std::string too_large;

  auto head = agent.get(
      platform.url,
      [&](const ResponseHead& h) {
        if (h.status != 200) return false;
        total = h.content_length ? parse_content_length(*h.content_length) : std::nullopt;
        if (!total) total = platform.size;
        if (total && *total > max_bytes) {
          too_large =
              fmt::format("download: package too large: {} bytes (limit {})", *total, max_bytes);
          return false;
        }
        // Opened only after a 200, so a refused answer leaves an earlier file alone.
        const int fd = ::open(out.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          open_error = "tmp: " + common::os_error_text(errno);
          return false;
        }
        file = std::make_unique<File>(fd);
        digest.emplace();
        return true;
      },
      [&](std::string_view piece) -> std::expected<void, std::string> {
        // The bytes of one read are checked, written, hashed, counted and reported in order.
        if (piece.size() > max_bytes - out.bytes) {
          return std::unexpected(
              fmt::format("download read: package too large: more than {} bytes", max_bytes));
        }
        if (const int err = common::write_all(file->fd(), piece); err != 0) {
          return std::unexpected("tmp write: " + common::os_error_text(err));
        }
        digest->update(piece);
        out.prehash.update(piece);
        out.bytes += piece.size();
        if (progress) progress(out.bytes, total);
        return {};
      });

  if (!too_large.empty()) return std::unexpected(too_large);
  if (!open_error.empty()) return std::unexpected(open_error);
  if (!head) {
    const auto& f = head.error();
    switch (f.point) {
      case FailurePoint::kRequest:
        return std::unexpected("download: " + f.text);
      case FailurePoint::kBody:
        return std::unexpected("download read: " + f.text);
      case FailurePoint::kSink:
        return std::unexpected(f.text);
    }
  }
  if (head->status != 200) {
    return std::unexpected(
        fmt::format("download: HTTP {} {}", head->status, reason_phrase(head->status)));
  }
  if (file) {
    if (const int err = file->close(); err != 0) {
      return std::unexpected("tmp write: " + common::os_error_text(err));
    }
  }
  if (digest) out.digest = digest->finish();
  return out;
}

}  // namespace krvn::bootstrap::update
