// The ".part" file a download writes into: opened without truncation so a later attempt can
// resume it, appended to chunk by chunk, flushed before it is renamed over the target.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "core/error.hpp"

namespace krvn {
class CancelSignal;
}

namespace krvn::updater {

class PartialFile {
 public:
  // Opens or creates `path` for reading and writing, never truncating it.
  static Result<PartialFile> open(const std::filesystem::path& path);

  Result<std::uint64_t> length() const;
  // Empties the file and writes from its start again.
  Result<void> truncate();
  // Feeds the first `bytes` bytes into `digest` in 256 KiB reads (fewer when the file ends
  // early), testing `cancel` (when given) before each read, and leaves the position at
  // `bytes`. Blocks.
  Result<void> digest_prefix(std::uint64_t bytes, common::Sha256& digest,
                             const CancelSignal* cancel);
  Result<void> append(std::string_view bytes);
  // Flushes the content to disk and closes the file.
  Result<void> flush_and_close();
  // After flush_filesystem() (through any file of the filesystem): this file's own write
  // error, which that flush may have reported to another file or to none.
  Result<void> own_flush_error();
  // The filesystem the file is on, as an id to compare; 0 when unknown.
  std::uint64_t filesystem() const;
  // Flushes every file of that filesystem, this one included, in one go: files finished
  // together pay one flush instead of one each. Reports a write error of the filesystem seen
  // since the file was opened.
  Result<void> flush_filesystem();
  Result<void> close();
  const std::filesystem::path& path() const { return path_; }

 private:
  PartialFile(int fd, std::filesystem::path path)
      : fd_(std::make_unique<common::UniqueFd>(fd)), path_(std::move(path)) {}
  int fd() const { return fd_->get(); }
  std::unique_ptr<common::UniqueFd> fd_;
  std::filesystem::path path_;
  std::uint64_t position_ = 0;
};

// A partial file whose flush failed: its bytes may still be in memory only, and a later read
// would find them there and take them for written, so they go and are fetched again. Errors
// are ignored; a failed removal leaves what a crash would.
void discard_partial(const std::filesystem::path& partial);

// Renames `from` over `to` in one step (never delete-then-rename) and flushes the folder so the
// rename survives a crash. When that flush fails the new file is removed again: it would
// otherwise be taken as in place by the next job without ever being made durable.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes `folder` so the renames made into it so far survive a crash; renames into one folder
// meanwhile share one flush, and each of them hears of its failure.
Result<void> flush_folder(const std::filesystem::path& folder);

// The SHA-256 of a whole file as lower-case hex, read in 256 KiB pieces; Cancelled when
// `cancel` (when given) is seen set before a read; `counter` grows by every byte read. Blocks.
Result<std::string> hash_file_blocking(const std::filesystem::path& path,
                                       const CancelSignal* cancel,
                                       std::atomic<std::uint64_t>* counter);

}  // namespace krvn::updater
