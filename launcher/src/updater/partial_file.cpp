#include "updater/partial_file.hpp"

#include "updater/download_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace krvn::updater {

namespace {

constexpr std::size_t kReadPiece = 262144;

AppError io_error(int err) { return AppError::io(common::os_error_text(err)); }

// One read, retried when interrupted: the count, 0 at the end, -1 with errno set.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

Result<PartialFile> PartialFile::open(const std::filesystem::path& path) {
  // A link or a second name at the partial file's place is never written through.
  const int fd = common::open_own_file(path, true, 0644);
  if (fd < 0) return std::unexpected(io_error(errno));
  common::flush_seam().opened(path);
  return PartialFile(fd, path);
}

Result<std::uint64_t> PartialFile::length() const {
  struct stat info {};
  if (::fstat(fd(), &info) != 0) return std::unexpected(io_error(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void> PartialFile::truncate() {
  if (::ftruncate(fd(), 0) != 0) return std::unexpected(io_error(errno));
  if (::lseek(fd(), 0, SEEK_SET) < 0) return std::unexpected(io_error(errno));
  position_ = 0;
  common::flush_seam().truncated(path_);
  return {};
}

Result<void> PartialFile::digest_prefix(std::uint64_t bytes, common::Sha256& digest,
                                        const CancelSignal* cancel) {
  if (::lseek(fd(), 0, SEEK_SET) < 0) return std::unexpected(io_error(errno));
  std::vector<char> buffer(kReadPiece);
  std::uint64_t left = bytes;
  while (left > 0) {
    if (cancel != nullptr && cancel->is_set()) return std::unexpected(AppError::cancelled());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadPiece));
    const ssize_t n = read_some(fd(), buffer.data(), want);
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  if (::lseek(fd(), static_cast<off_t>(bytes), SEEK_SET) < 0) {
    return std::unexpected(io_error(errno));
  }
  position_ = bytes;
  return {};
}

Result<void> PartialFile::append(std::string_view bytes) {
  if (const int err = common::write_all(fd(), bytes); err != 0) {
    return std::unexpected(io_error(err));
  }
  common::flush_seam().wrote(path_, position_, bytes);
  position_ += bytes.size();
  return {};
}

Result<void> PartialFile::flush_and_close() {
  if (const int err = common::flush_seam().fsync(fd(), path_); err != 0) {
    return std::unexpected(io_error(err));
  }
  if (fd_->close() != 0) return std::unexpected(io_error(errno));
  return {};
}

Result<void> PartialFile::own_flush_error() {
  if (const int err = common::flush_seam().sync_own(fd(), path_); err != 0) {
    return std::unexpected(io_error(err));
  }
  return {};
}

std::uint64_t PartialFile::filesystem() const {
  struct stat info {};
  if (::fstat(fd(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_dev);
}

Result<void> PartialFile::flush_filesystem() {
  common::FlushSeam& seam = common::flush_seam();
  if (const int err = seam.syncfs(fd(), path_); err != 0) return std::unexpected(io_error(err));
  // Without a journal, ext4's own flush of the filesystem can leave its last metadata writes
  // in the disk's cache; a file's flush empties that cache.
  if (const int err = seam.fsync(fd(), path_); err != 0) return std::unexpected(io_error(err));
  return {};
}

Result<void> PartialFile::close() {
  if (fd_->close() != 0) return std::unexpected(io_error(errno));
  return {};
}

namespace {

// Flushes of one folder shared by the renames made into it meanwhile: a rename is durable once
// a flush of its folder that began after it has ended. One flush per file made the flushes of
// a client's folders the slowest part of its install.
class FolderFlushes {
 public:
  int flush(const std::filesystem::path& folder) {
    std::unique_lock lock(mutex_);
    Folder& f = folders_[folder];  // a map's nodes stay put
    const std::uint64_t mine = ++f.asked;
    ++f.users;
    while (f.done < mine) {
      if (f.running) {
        changed_.wait(lock);
        continue;
      }
      f.running = true;
      const std::uint64_t covered = f.asked;
      const std::uint64_t from = f.done;
      lock.unlock();
      const int err = common::sync_folder(folder);
      lock.lock();
      f.running = false;
      f.done = covered;
      if (err != 0) f.failures.push_back({from, covered, err});
      changed_.notify_all();
    }
    // The flush that covered this rename decides, not the last one.
    int out = 0;
    for (const auto& failure : f.failures) {
      if (mine > failure.after && mine <= failure.upto) out = failure.err;
    }
    if (--f.users == 0) folders_.erase(folder);
    return out;
  }

 private:
  // The renames numbered (after, upto] were covered by a flush that failed with err.
  struct Failure {
    std::uint64_t after;
    std::uint64_t upto;
    int err;
  };
  struct Folder {
    std::uint64_t asked = 0;
    std::uint64_t done = 0;
    bool running = false;
    int users = 0;
    std::vector<Failure> failures;  // while anyone uses the folder
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::filesystem::path, Folder> folders_;
};

// Never destroyed: flusher threads may still rename while the process's statics go.
FolderFlushes& folder_flushes() {
  static auto* flushes = new FolderFlushes;
  return *flushes;
}

}  // namespace

void discard_partial(const std::filesystem::path& partial) {
  (void)common::flush_seam().unlink(partial);
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int err = common::flush_seam().rename(from, to); err != 0) {
    return std::unexpected(io_error(err));
  }
  if (auto synced = flush_folder(to.parent_path()); !synced) {
    (void)common::flush_seam().unlink(to);
    return synced;
  }
  return {};
}

Result<void> flush_folder(const std::filesystem::path& folder) {
  if (const int err = folder_flushes().flush(folder); err != 0) {
    return std::unexpected(io_error(err));
  }
  return {};
}

Result<std::string> hash_file_blocking(const std::filesystem::path& path,
                                       const CancelSignal* cancel,
                                       std::atomic<std::uint64_t>* counter) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  common::Sha256 digest;
  std::vector<char> buffer(kReadPiece);
  for (;;) {
    if (cancel != nullptr && cancel->is_set()) return std::unexpected(AppError::cancelled());
    const ssize_t n = read_some(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (counter != nullptr) counter->fetch_add(static_cast<std::uint64_t>(n));
  }
  return digest.finish_hex();
}

}  // namespace krvn::updater
