#include "updater/download_file.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "api/errors.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"
#include "updater/flusher.hpp"
#include "updater/mock_stream.hpp"
#include "updater/partial_file.hpp"
#include "updater/plan.hpp"

namespace krvn::updater {

namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kDownloadFileTarget = "krvn_launcher_lib::updater::download";

// Received bytes go to the file and the digest in blocks of this size.
constexpr std::size_t kBlockSize = 256 * 1024;
// Blocks waiting for the blocking pool, per file; past this the receiving thread writes and
// hashes them itself, which bounds the memory a slow disk can tie up.
constexpr std::size_t kQueuedBlocks = 8;
// Files up to this size are made durable in batches: one flush per file made the flushes the
// slowest part of installing many small files, and a batch's flush stays short.
constexpr std::uint64_t kSettledTogether = 64 * 1024;
// The last bytes of a transfer up to this size are written and hashed on the runtime's thread,
// as the partial file is opened there.
constexpr std::size_t kWrittenInPlace = 64 * 1024;

// What the retry rule needs of an attempt beside its outcome.
struct Transfer {
  const api::ManifestFile& file;
  FileContext& context;
  fs::path partial;
  std::uint32_t attempt = 0;
  std::uint64_t offset = 0;  // bytes of the partial file in the digest and in `downloaded`
  // Still open, once an attempt has checked the whole file.
  std::optional<PartialFile> checked = std::nullopt;
};

void add_downloaded(UpdateProgress& progress, std::uint64_t bytes) {
  if (bytes > 0) progress.downloaded.fetch_add(bytes);
}
void take_downloaded(UpdateProgress& progress, std::uint64_t bytes) {
  if (bytes > 0) progress.downloaded.fetch_sub(bytes);
}

bool digests_equal(std::string_view computed, std::string_view expected) {
  return common::ascii_lower(computed) == common::ascii_lower(expected);
}

// One attempt's partial file and running digest, and what takes each received piece into
// them. Over HTTP the pieces arrive on the engine's thread, where curl hands them over; they
// are gathered there into blocks, and the blocks are written and hashed in order on the
// blocking pool, so the thread that reads every socket does no more than copy each byte once.
// The engine calls the writer only while the request runs and the attempt's task uses it only
// before and after, never both at once; the blocks are shared with the pool under the mutex.
class PartWriter final : public http::BodyReceiver,
                         public std::enable_shared_from_this<PartWriter> {
 public:
  PartWriter(const api::ManifestFile& file, const FileContext& context, PartialFile opened)
      : path_(file.path),
        size_(file.size),
        progress_(context.progress),
        limiter_(context.limiter),
        cancel_(context.cancel),
        part(std::move(opened)) {}

  // The status decides what the body is: the rest of the file (206) or all of it (200, also
  // when a range was asked for). Any other status keeps its body out of the file.
  bool accept(std::uint16_t status, const http::HeaderList&) override {
    if (status == 206) return true;
    if (status != 200) return false;
    if (offset > 0) {
      // The server ignored the Range: the whole file comes again from byte 0. Nothing of
      // this attempt's body has been taken yet, so no block is queued.
      take_downloaded(*progress_, offset);
      offset = 0;
      digest = common::Sha256();
      if (auto emptied = part.truncate(); !emptied) {
        failure = emptied.error();
        return false;
      }
    }
    return true;
  }

  std::optional<std::chrono::nanoseconds> take(std::string_view piece) override {
    if (cancel_->is_set()) {
      failure = AppError::cancelled();
      return std::nullopt;
    }
    if (piece.empty()) return std::chrono::nanoseconds::zero();
    if (piece.size() > size_ - offset) {
      failure = AppError::other(fmt::format("{}: server sent more bytes than manifest size", path_));
      return std::nullopt;
    }
    if (write_failed_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mutex_);
      failure = write_failure_;
      return std::nullopt;
    }
    if (gathering_.capacity() < kBlockSize) gathering_.reserve(kBlockSize);
    gathering_.append(piece);
    if (gathering_.size() >= kBlockSize) hand_over();
    offset += piece.size();
    add_downloaded(*progress_, piece.size());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(limiter_->throttle(piece.size()));
  }

  // True when complete() has no more than a small file's bytes left to write and hash: less
  // work than the trip to the blocking pool and back, which a small file paid on every install.
  bool little_left() {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !job_posted_ && !draining_ && gathering_.size() <= kWrittenInPlace;
  }

  // Writes and hashes every byte taken so far; the first write failure (Io). Blocks.
  Result<void> complete() {
    std::unique_lock lock(mutex_);
    if (!gathering_.empty()) queue_.push_back(std::exchange(gathering_, {}));
    drain(lock, 0);
    if (write_failure_) return std::unexpected(*write_failure_);
    return {};
  }

 private:
  // Queues the gathered block for the pool, or works the queue down itself when it is long.
  void hand_over() {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::exchange(gathering_, {}));
    if (!spare_.empty()) {
      gathering_ = std::move(spare_.back());
      spare_.pop_back();
    }
    if (queue_.size() > kQueuedBlocks) drain(lock, kQueuedBlocks / 2);
    if (queue_.empty() || job_posted_) return;
    job_posted_ = true;
    runtime::post_blocking("download write", [self = shared_from_this()] {
      std::unique_lock held(self->mutex_);
      self->job_posted_ = false;
      self->drain(held, 0);
    });
  }

  // Writes and hashes queued blocks in order until `keep` are left. One caller at a time: a
  // second waits for the first, which is busy writing or hashing, never waiting itself.
  void drain(std::unique_lock<std::mutex>& lock, std::size_t keep) {
    idle_.wait(lock, [this] { return !draining_; });
    draining_ = true;
    while (queue_.size() > keep) {
      std::string block = std::move(queue_.front());
      queue_.pop_front();
      const bool failed = write_failure_.has_value();
      lock.unlock();
      Result<void> written;
      if (!failed) {
        written = part.append(block);
        digest.update(block);
      }
      block.clear();
      lock.lock();
      if (!written && !write_failure_) {
        write_failure_ = written.error();
        write_failed_.store(true, std::memory_order_relaxed);
      }
      if (spare_.size() < 2) spare_.push_back(std::move(block));
    }
    draining_ = false;
    idle_.notify_all();
  }

  std::string path_;
  std::uint64_t size_;
  std::shared_ptr<UpdateProgress> progress_;
  std::shared_ptr<BandwidthLimiter> limiter_;
  std::shared_ptr<CancelSignal> cancel_;
  std::string gathering_;  // taken, not yet queued; the taking thread's own

  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;  // taken, neither written nor hashed
  std::vector<std::string> spare_;  // written blocks kept for their memory
  bool draining_ = false;
  bool job_posted_ = false;
  std::optional<AppError> write_failure_;
  std::atomic<bool> write_failed_{false};

 public:
  // Before and after a receive only; during one, the drainer's.
  PartialFile part;
  common::Sha256 digest;
  std::uint64_t offset = 0;  // bytes taken: in `downloaded`, and in the digest once complete
  std::optional<AppError> failure;  // why the writer refused a head or a piece
};

// The mock content from the writer's offset on, each chunk taken like one from a server.
runtime::Task<Result<void>> receive_mock(PartWriter& writer, MockStream stream,
                                         const CancelSignal& cancel) {
  for (;;) {
    if (cancel.is_set()) co_return std::unexpected(AppError::cancelled());
    auto producing = stream.next();
    auto chunk = co_await std::move(producing);
    if (!chunk) co_return Result<void>{};
    const auto pause = writer.take(*chunk);
    if (!pause) co_return std::unexpected(*writer.failure);
    if (*pause > std::chrono::nanoseconds::zero()) {
      auto sleeping = runtime::sleep_for(*pause);
      co_await std::move(sleeping);
    }
  }
}

// The body by HTTP straight into the writer; the answer's status decides the outcome.
runtime::Task<Result<void>> receive_http(Transfer& t, std::shared_ptr<PartWriter> writer) {
  auto request = http::Request::get(t.file.url);
  if (writer->offset > 0) {
    request.range = http::ByteRange{.first = writer->offset, .last = std::nullopt};
  }
  request.receiver = writer;
  auto sending = t.context.http.send(std::move(request));
  auto answer = co_await std::move(sending);
  // The writer's own refusal (a write, a truncation, too many bytes, the cancel) says more
  // than the stopped transfer it caused.
  if (writer->failure) co_return std::unexpected(*writer->failure);
  if (!answer) co_return std::unexpected(api::error_from_http(answer.error()));
  switch (answer->status) {
    case 200:
    case 206:
      co_return Result<void>{};
    case 416:
      co_return std::unexpected(AppError::other("range not satisfiable"));
    default:
      co_return std::unexpected(AppError::api(
          answer->status, "",
          fmt::format("GET {} → {}", t.file.url, http::status_or_unknown(answer->status))));
  }
}

runtime::Task<Result<void>> receive_part(Transfer& t, std::shared_ptr<PartWriter> writer) {
  if (const auto seed = mock_url_seed(t.file.url)) {
    const double speed = mock_bytes_per_sec(std::getenv("MOCK_SPEED_MBPS"));
    MockStream stream(*seed, writer->offset, t.file.size, mock_chunk_pause(speed));
    auto producing = receive_mock(*writer, std::move(stream), *t.context.cancel);
    co_return co_await std::move(producing);
  }
  auto fetching = receive_http(t, std::move(writer));
  co_return co_await std::move(fetching);
}

runtime::Task<Result<void>> attempt(Transfer& t) {
  ++t.attempt;
  t.offset = 0;
  FileContext& context = t.context;
  auto opened = PartialFile::open(t.partial);
  if (!opened) co_return std::unexpected(opened.error());
  auto writer = std::make_shared<PartWriter>(t.file, context, std::move(*opened));
  auto existing = writer->part.length();
  if (!existing) co_return std::unexpected(existing.error());

  if (*existing > t.file.size) {
    if (auto emptied = writer->part.truncate(); !emptied) co_return std::unexpected(emptied.error());
  } else if (*existing > 0) {
    // Only the bytes already on disk are read back, once per attempt, off the runtime threads.
    auto reading = runtime::run_blocking(
        [&writer, bytes = *existing, cancel = context.cancel.get()] {
          return writer->part.digest_prefix(bytes, writer->digest, cancel);
        });
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error());
    add_downloaded(*context.progress, *existing);
    t.offset = writer->offset = *existing;
  }

  if (t.offset < t.file.size) {
    if (context.cancel->is_set()) co_return std::unexpected(AppError::cancelled());
    // One race for the whole exchange: a cancel ends it at whatever it awaits (the answer, a
    // chunk, a limiter pause). Once it is decided, no piece reaches the writer any more.
    auto race = receive_part(t, writer) || context.cancel->wait();
    auto raced = co_await std::move(race);
    t.offset = writer->offset;
    // Every byte taken reaches the file and the digest, whatever ended the receive.
    Result<void> completed;
    if (writer->little_left()) {
      completed = writer->complete();
    } else {
      auto completing = runtime::run_blocking([writer] { return writer->complete(); });
      completed = co_await std::move(completing);
    }
    if (!completed) co_return std::unexpected(completed.error());
    if (raced.index() == 1) co_return std::unexpected(AppError::cancelled());
    if (auto& received = std::get<0>(raced); !received) co_return std::unexpected(received.error());
  }

  if (t.offset != t.file.size) {
    co_return std::unexpected(AppError::network(
        fmt::format("{}: connection closed at {}/{}", t.file.path, t.offset, t.file.size)));
  }
  if (!digests_equal(writer->digest.finish_hex(), t.file.sha256)) {
    take_downloaded(*context.progress, t.file.size);
    t.offset = 0;
    co_return std::unexpected(AppError::hash_mismatch(t.file.path));
  }
  t.checked.emplace(std::move(writer->part));
  co_return Result<void>{};
}

bool worth_retrying(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Network:
    case AppError::Kind::Other:
      return true;
    case AppError::Kind::Api: {
      const auto status = error.get_if<AppError::Api>()->status;
      return status >= 500 && status <= 599;
    }
    default:
      return false;
  }
}

// The target when it already holds the manifest's file: a regular file of the right size
// whose digest matches.
runtime::Task<Result<bool>> already_in_place(const fs::path& target, const FileContext& context,
                                             const api::ManifestFile& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (ec || !fs::is_regular_file(status)) co_return false;
  const auto length = fs::file_size(target, ec);
  if (ec || length != file.size) co_return false;
  auto hashing = hash_file(target, context.cancel);
  auto digest = co_await std::move(hashing);
  if (!digest) co_return std::unexpected(digest.error());
  co_return digests_equal(*digest, file.sha256);
}

}  // namespace

fs::path partial_path(const fs::path& target) {
  fs::path out = target;
  out += ".part";
  return out;
}

runtime::Task<Result<std::string>> hash_file(fs::path path, std::shared_ptr<CancelSignal> cancel,
                                             std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  // g++ 12 destroys a temporary written inside a co_await expression twice: name it first.
  auto hashing = runtime::run_blocking(
      [path = std::move(path), cancel = std::move(cancel), counter = std::move(counter)] {
        return hash_file_blocking(path, cancel.get(), counter.get());
      });
  co_return co_await std::move(hashing);
}

runtime::Task<Result<void>> download_file(fs::path install_dir,
                                          std::shared_ptr<FileContext> context,
                                          api::ManifestFile file,
                                          std::function<void()> leave_slot) {
  auto target = safe_join(install_dir, file.path);
  if (!target) co_return std::unexpected(target.error());
  Transfer t{.file = file, .context = *context, .partial = partial_path(*target)};

  // A folder on the way that is a link out of the install folder would take the partial
  // file, and then the target, elsewhere.
  if (auto made = common::make_folders_inside(install_dir, target->parent_path()); !made) {
    co_return std::unexpected(AppError::io(made.error()));
  }
  context->progress->set_current_file(file.path);

  auto in_place = co_await already_in_place(*target, *context, file);
  if (!in_place) co_return std::unexpected(in_place.error());
  if (*in_place) {
    add_downloaded(*context->progress, file.size);
    (void)common::flush_seam().unlink(t.partial);
    co_return Result<void>{};
  }

  for (;;) {
    auto outcome = co_await attempt(t);
    if (outcome) break;
    const AppError& error = outcome.error();
    if (error.kind() == AppError::Kind::Cancelled) co_return std::unexpected(error);
    if (t.attempt >= kMaxAttempts) co_return std::unexpected(error);
    if (worth_retrying(error)) {
      KRVN_WARN(kDownloadFileTarget, "{}: attempt {} failed: {}; retrying", file.path, t.attempt, error);
      take_downloaded(*context->progress, t.offset);
      co_await runtime::sleep_for(context->retry_pause * t.attempt);
    } else if (error.kind() == AppError::Kind::HashMismatch) {
      KRVN_WARN(kDownloadFileTarget, "{}: hash mismatch, restarting file", file.path);
      (void)common::flush_seam().unlink(t.partial);
    } else {
      co_return std::unexpected(error);
    }
  }

  // Past the bound of files waiting for their flush, the transfer keeps its slot: the next
  // file waits with it until the disk catches up.
  Flusher& flusher = context->flusher ? *context->flusher : Flusher::shared();
  const bool small = file.size <= kSettledTogether;
  auto reserving = small ? flusher.reserve_small() : flusher.reserve();
  // The places may all be held by a slow disk: a stop does not wait for one. The checked
  // partial file stays for the next job.
  auto stopped = context->cancel->wait();
  auto reserved = co_await (std::move(reserving) || std::move(stopped));
  if (reserved.index() == 1) co_return std::unexpected(AppError::cancelled());
  auto place = std::get<0>(std::move(reserved));
  if (leave_slot) leave_slot();
  // The bytes are on disk before the rename makes them the target, and the caller records
  // the file only after that. One rename over whatever is there: the old target stays whole
  // until the new one replaces it.
  auto settling = small ? flusher.settle_together(std::move(place), std::move(*t.checked),
                                                  t.partial, *target, context->cancel)
                        : flusher.settle_alone(std::move(place), std::move(*t.checked),
                                               t.partial, *target, context->cancel);
  co_return co_await std::move(settling);
}

}  // namespace krvn::updater
