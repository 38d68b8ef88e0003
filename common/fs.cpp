#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace krvn::common {
namespace {

// strerror_r comes in two flavours; overloads pick the text out of either.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

}  // namespace

std::string os_error_text(int err) {
  char buf[256] = {};
  const char* text = strerror_text(::strerror_r(err, buf, sizeof buf), buf);
  std::string out = text != nullptr ? text : "Unknown error " + std::to_string(err);
  return out + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

namespace {

struct WriteLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>> slots;
};

WriteLocks& write_locks() {
  // Never destroyed: a thread still writing while the process exits must not find them gone.
  static WriteLocks& locks = *new WriteLocks;
  return locks;
}

std::shared_ptr<std::mutex> write_lock_for(const std::filesystem::path& temp) {
  WriteLocks& locks = write_locks();
  std::string key = temp.lexically_normal().string();
  std::lock_guard lock(locks.mutex);
  auto& slot = locks.slots[key];
  if (auto existing = slot.lock()) return existing;
  // The slot goes with the path's last writer: a process that writes ever new paths must not
  // keep one per path for its whole life.
  std::shared_ptr<std::mutex> created(new std::mutex, [key](std::mutex* done) {
    delete done;
    WriteLocks& all = write_locks();
    std::lock_guard erase_lock(all.mutex);
    // A writer that came after the expiry has put a lock of its own there.
    if (auto it = all.slots.find(key); it != all.slots.end() && it->second.expired()) {
      all.slots.erase(it);
    }
  });
  slot = created;
  return created;
}

}  // namespace

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int sync_folder(const std::filesystem::path& folder) { return flush_seam().sync_folder(folder); }

int FlushSeam::fsync(int fd, const std::filesystem::path&) {
  return fsync_retrying(fd) == 0 ? 0 : errno;
}

int FlushSeam::syncfs(int fd, const std::filesystem::path&) {
  return ::syncfs(fd) == 0 ? 0 : errno;
}

int FlushSeam::sync_own(int fd, const std::filesystem::path&) {
  // Once the filesystem's flush has written the pages back this costs a walk of the file's
  // cached pages, not a flush: the point is the error, which each open file sees for itself.
  constexpr unsigned kWaitWritten =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  int rc;
  do {
    rc = ::sync_file_range(fd, 0, 0, kWaitWritten);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int FlushSeam::sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (fsync_retrying(fd.get()) == 0) return 0;
  const int err = errno;
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

int FlushSeam::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FlushSeam::unlink(const std::filesystem::path& file) {
  return ::unlink(file.c_str()) == 0 ? 0 : errno;
}

namespace {

std::atomic<FlushSeam*>& seam_slot() {
  static std::atomic<FlushSeam*> slot{nullptr};
  return slot;
}

FlushSeam& system_seam() {
  // Never destroyed: a flush thread may still use it while the process exits.
  static FlushSeam& seam = *new FlushSeam;
  return seam;
}

}  // namespace

FlushSeam& flush_seam() {
  FlushSeam* seam = seam_slot().load(std::memory_order_acquire);
  return seam != nullptr ? *seam : system_seam();
}

FlushSeam* set_flush_seam(FlushSeam* seam) { return seam_slot().exchange(seam); }

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close() { return ::close(std::exchange(fd_, -1)); }

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int open_own_file(const std::filesystem::path& path, bool keep, unsigned mode) {
  const auto create = [&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  };
  if (keep) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
      struct stat st {};
      // A second name would let the writes land in a file outside our folder.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        // Back to blocking writes; O_NONBLOCK only kept a FIFO from holding the open.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      ::close(fd);
    } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO) {
      return -1;
    }
  }
  // Made at once where nothing is in the way, the common case: a removal tried first would lock
  // the folder once more for every new file. Anything in the way is removed, then it is made.
  if (const int made = create(); made >= 0 || errno != EEXIST) return made;
  // unlink never follows a link: the link goes, what it points to stays. A folder stays too,
  // and the exclusive open below then fails.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return -1;
  }
  return create();
}

namespace {

bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

std::expected<void, std::string> walk_inside(const std::filesystem::path& root,
                                             const std::filesystem::path& folder, bool make) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The root itself is the player's choice, a link included.
  if (make) fs::create_directories(root, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  // Compared without trailing separators: "client/" and "client" are one folder.
  auto plain = [](const fs::path& p) {
    fs::path out = p.lexically_normal();
    return out.has_filename() || !out.has_parent_path() ? out : out.parent_path();
  };
  const fs::path base = plain(root);
  const fs::path relative = plain(folder).lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") {
    return std::unexpected(folder.string() + ": leads outside " + root.string());
  }
  fs::path current = base;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    current /= part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(os_error_text(errno));
      if (!make) return {};
      // mkdir never follows a link at its name: a dangling one makes it fail.
      if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_error_text(errno));
      }
      if (::lstat(current.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      const fs::path resolved = fs::canonical(current, ec);
      if (ec) return std::unexpected(current.string() + ": " + os_error_text(ec));
      if (!lies_within(resolved, real_root)) {
        return std::unexpected(current.string() + ": leads outside " + root.string());
      }
      if (!fs::is_directory(resolved, ec)) return std::unexpected(os_error_text(ENOTDIR));
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(current.string() + ": " + os_error_text(ENOTDIR));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> make_folders_inside(const std::filesystem::path& root,
                                                     const std::filesystem::path& folder) {
  return walk_inside(root, folder, true);
}

std::expected<void, std::string> folders_inside(const std::filesystem::path& root,
                                                const std::filesystem::path& folder) {
  return walk_inside(root, folder, false);
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& target,
                                              std::string_view bytes, std::string_view suffix) {
  // An empty suffix would write the target in place, and a failure would then remove it; a '/'
  // would put the temporary into another folder, where the rename is no longer atomic.
  if (suffix.empty() || suffix.find('/') != std::string_view::npos) {
    return std::unexpected(os_error_text(EINVAL));
  }
  std::filesystem::path temp = target;
  temp += std::string(suffix);
  // Two writers of one target in this process would share the temporary and could rename a
  // mix of both: they take turns.
  const std::shared_ptr<std::mutex> lock = write_lock_for(temp);
  std::lock_guard turn(*lock);

  // A planted link at the temporary's name must neither redirect the write nor stop every save.
  UniqueFd fd(open_own_file(temp, false));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));

  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd.get() >= 0) fd.close();
    (void)flush_seam().unlink(temp);
    return std::unexpected(os_error_text(err));
  };

  FlushSeam& seam = flush_seam();
  seam.opened(temp);
  seam.truncated(temp);
  if (const int err = write_all(fd.get(), bytes); err != 0) return fail(err);
  seam.wrote(temp, 0, bytes);
  if (const int err = seam.fsync(fd.get(), temp); err != 0) return fail(err);
  if (fd.close() != 0) return fail(errno);
  if (const int err = seam.rename(temp, target); err != 0) return fail(err);

  // The target is the new file by now, but the rename may not survive a crash: a caller that
  // records what the file holds must hear of it.
  if (const int err = seam.sync_folder(target.parent_path()); err != 0) {
    return std::unexpected(os_error_text(err));
  }
  return {};
}

namespace {

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

const std::error_category& file_kind_category() {
  static const FileKindCategory category;
  return category;
}

std::error_code not_regular_file_error() { return {1, file_kind_category()}; }

bool is_unreadable_entry(const std::error_code& ec) {
  return ec == not_regular_file_error() || ec == std::errc::file_too_large ||
         ec == std::errc::too_many_symbolic_link_levels;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      const ReadLimits& limits) {
  auto failure = [](int err) {
    return std::unexpected(std::error_code(err, std::system_category()));
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (limits.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return failure(errno);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) {
    return failure(EFBIG);
  }

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  // Read to the end rather than to the stat size: files under /proc report 0, others may grow.
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > limits.max_bytes - out.size()) return failure(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace krvn::common
