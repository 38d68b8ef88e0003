// File-system helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace krvn::common {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Closes now, so that the error of close() on a file just written can be reported.
  int close();

 private:
  int fd_;
};

// Writes every byte, retrying interrupted and short writes; 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// fsync, retried when interrupted: 0, or -1 with errno set.
int fsync_retrying(int fd);

// Flushes a folder so that a rename into it survives a crash: 0, or the errno of the open or
// the flush. A file system that keeps no folder flush (EINVAL, ENOTSUP) counts as flushed. An
// empty path is ".".
[[nodiscard]] int sync_folder(const std::filesystem::path& folder);

// The steps that make written files durable, and the renames and removals between them, as
// one seam: a test puts its own in place to see their order and to make any of them fail.
// Each operation returns 0 or the errno of its failure; the observations return nothing.
class FlushSeam {
 public:
  virtual ~FlushSeam() = default;
  virtual int fsync(int fd, const std::filesystem::path& file);
  virtual int syncfs(int fd, const std::filesystem::path& file);
  // After its filesystem's flush: waits for the file's own writeback and reports the file's
  // own write error, which the filesystem's flush may have reported to another file.
  virtual int sync_own(int fd, const std::filesystem::path& file);
  virtual int sync_folder(const std::filesystem::path& folder);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int unlink(const std::filesystem::path& file);
  virtual void opened(const std::filesystem::path& /*file*/) {}
  virtual void wrote(const std::filesystem::path& /*file*/, std::uint64_t /*offset*/,
                     std::string_view /*bytes*/) {}
  virtual void truncated(const std::filesystem::path& /*file*/) {}
  // A file taken into an index in memory, by its name there.
  virtual void recorded(std::string_view /*name*/) {}
};

// The seam in place: the system's unless a test put its own.
FlushSeam& flush_seam();
// Puts `seam` in place (nullptr: the system's) and returns the one it replaces. The seam must
// outlive every use, the flushes still under way included.
FlushSeam* set_flush_seam(FlushSeam* seam);

// Opens a file that is ours alone for reading and writing without ever following a link at its
// name: a link, or anything but a regular file with one name, is removed and a new empty file
// is made in its place (O_CREAT | O_EXCL | O_NOFOLLOW). With `keep` a regular file already
// there is opened as it is, so a partial download can be resumed; without it the name is
// always made anew. `mode` is that of a new file. The descriptor, or -1 with errno set.
int open_own_file(const std::filesystem::path& path, bool keep, unsigned mode = 0666);

// For writes into `root` (a folder the player or others may write to): `folder` is `root` or a
// folder under it (joined, not resolved). Makes its missing folders one at a time, without
// following a link to make one, and checks that every folder already there, its links
// resolved, lies inside `root`; a link that leads out is refused before anything is made below
// it. The error is "<folder>: leads outside <root>" or the system's text of the failure.
std::expected<void, std::string> make_folders_inside(const std::filesystem::path& root,
                                                     const std::filesystem::path& folder);
// The same check without making anything: a folder that is missing ends the walk, as nothing
// can be reached through it.
std::expected<void, std::string> folders_inside(const std::filesystem::path& root,
                                                const std::filesystem::path& folder);

// "<system text> (os error N)", the form every file-system failure is reported in.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Writes `bytes` to a temporary beside `target` (target's name + `suffix`), flushes it to disk
// and renames it over the target, so readers see the old file or the new one, never a torn one.
// The temporary is removed on failure. The error is os_error_text of the failure. The parent
// folder must exist; `suffix` must be non-empty and hold no '/' (else EINVAL).
std::expected<void, std::string> atomic_write(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              std::string_view suffix = ".tmp");

// The most read_file reads unless told otherwise; stored files are far smaller.
inline constexpr std::uint64_t kMaxReadBytes = 64 * 1024 * 1024;

struct ReadLimits {
  std::uint64_t max_bytes = kMaxReadBytes;
  // False for files that are ours alone: a link in their place is refused (ELOOP).
  bool follow_links = true;
};

// The read_file failure for an entry that is there but no regular file (a FIFO, a device, a
// socket); a folder is EISDIR and a file over the limit EFBIG, as the system says them.
const std::error_category& file_kind_category();
std::error_code not_regular_file_error();

// True when `ec` says the entry is there but is no file to read: not regular, over the limit,
// or a link where none may be. A store treats such an entry as corrupt, not as unreadable.
bool is_unreadable_entry(const std::error_code& ec);

// Whole file as bytes. Only a regular file is read (checked on the opened file, which is opened
// without blocking, so a FIFO cannot hang the caller), and never more than limits.max_bytes.
// The error is the system error code (ENOENT included), so callers can tell a missing file
// apart; os_error_text(ec) gives its text.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      const ReadLimits& limits = {});

}  // namespace krvn::common
