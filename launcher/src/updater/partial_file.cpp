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
  return PartialFile(fd);
}

Result<std::uint64_t> PartialFile::length() const {
  struct stat info {};
  if (::fstat(fd(), &info) != 0) return std::unexpected(io_error(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void> PartialFile::truncate() {
  if (::ftruncate(fd(), 0) != 0) return std::unexpected(io_error(errno));
  if (::lseek(fd(), 0, SEEK_SET) < 0) return std::unexpected(io_error(errno));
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
  return {};
}

Result<void> PartialFile::append(std::string_view bytes) {
  if (const int err = common::write_all(fd(), bytes); err != 0) {
    return std::unexpected(io_error(err));
  }
  return {};
}

Result<void> PartialFile::flush_and_close() {
  if (common::fsync_retrying(fd()) != 0) return std::unexpected(io_error(errno));
  if (fd_->close() != 0) return std::unexpected(io_error(errno));
  return {};
}

std::uint64_t PartialFile::filesystem() const {
  struct stat info {};
  if (::fstat(fd(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_dev);
}

Result<void> PartialFile::flush_filesystem() {
  if (::syncfs(fd()) != 0) return std::unexpected(io_error(errno));
  // Without a journal, ext4's own flush of the filesystem can leave its last metadata writes
  // in the disk's cache; a file's flush empties that cache.
  if (common::fsync_retrying(fd()) != 0) return std::unexpected(io_error(errno));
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
  void flush(const std::filesystem::path& folder) {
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
      lock.unlock();
      common::sync_folder(folder);
      lock.lock();
      f.running = false;
      f.done = covered;
      changed_.notify_all();
    }
    if (--f.users == 0) folders_.erase(folder);
  }

 private:
  struct Folder {
    std::uint64_t asked = 0;
    std::uint64_t done = 0;
    bool running = false;
    int users = 0;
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

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error(errno));
  flush_folder(to.parent_path());
  return {};
}

void flush_folder(const std::filesystem::path& folder) { folder_flushes().flush(folder); }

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
