// One game-client file from the content base into the install folder: the bytes arrive in
// "<target>.part" beside the target, a later attempt or job resumes from it with a Range
// request, the SHA-256 covers the whole file, and the target is replaced by one rename of a
// checked file. Also the one bandwidth limiter every transfer shares and the file digest the
// verification uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/manifest.hpp"
#include "core/cancel_signal.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "http/engine.hpp"

namespace krvn::updater {

class Flusher;

// One for the whole application, shared by every transfer of every job. The rate is read on
// every chunk, so a new setting takes effect at the next chunk of each running download.
class BandwidthLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BandwidthLimiter(std::uint64_t rate_bps = 0);

  // Bytes per second over all transfers together; 0 is no limit. The window is left alone.
  void set_rate(std::uint64_t rate_bps) { rate_bps_.store(rate_bps, std::memory_order_relaxed); }
  std::uint64_t rate() const { return rate_bps_.load(std::memory_order_relaxed); }

  // Counts a received chunk of `bytes` and returns how long the caller must pause: zero, or at
  // most 500 ms, so a slow limit is reached through many short pauses.
  Clock::duration throttle(std::uint64_t bytes) { return throttle_at(bytes, Clock::now()); }
  Clock::duration throttle_at(std::uint64_t bytes, Clock::time_point now);

 private:
  std::atomic<std::uint64_t> rate_bps_;
  std::mutex mutex_;  // guards the window
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
};

// The progress counters of the current phase, shared by every task of a job and the ticker.
struct UpdateProgress {
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> total{0};

  void set_current_file(std::string path);
  std::string current_file() const;  // "" when none

 private:
  mutable std::mutex file_mutex_;
  std::string current_file_;
};

// What a job hands to each of its file downloads.
struct FileContext {
  http::HttpClient http;  // api::download_client(): 15 s to connect, 60 s read limit
  std::shared_ptr<UpdateProgress> progress;
  std::shared_ptr<BandwidthLimiter> limiter;
  std::shared_ptr<CancelSignal> cancel;
  // The pause before attempt n + 1 is n times this.
  std::chrono::milliseconds retry_pause{600};
  // Flushes finished files and moves them into place; none: the process's own.
  std::shared_ptr<Flusher> flusher = nullptr;
};

// At most this many attempts per file.
inline constexpr std::uint32_t kMaxAttempts = 4;

// Brings `file` into `install_dir` (the shortcut for a target already in place, up to four
// attempts, the check, the flush and the final rename) and ends once the file is durable in
// its place. `leave_slot`, when given, is called as soon as the transfer no longer needs its
// slot: the bytes are checked and the flush has its place, the flush and the rename are still
// to come. Errors: Validation "unsafe path in manifest: {}", Io, Network, Api, Other,
// HashMismatch, Cancelled.
runtime::Task<Result<void>> download_file(std::filesystem::path install_dir,
                                          std::shared_ptr<FileContext> context,
                                          api::ManifestFile file,
                                          std::function<void()> leave_slot = {});

// The SHA-256 of the file as 64 lower-case hex digits, read on the blocking pool in 256 KiB
// pieces; the signal is tested before every read (Cancelled), and `counter`, when given, grows
// by every byte read.
runtime::Task<Result<std::string>> hash_file(
    std::filesystem::path path, std::shared_ptr<CancelSignal> cancel,
    std::shared_ptr<std::atomic<std::uint64_t>> counter = nullptr);

// "<target>.part": the partial file beside the target.
std::filesystem::path partial_path(const std::filesystem::path& target);

}  // namespace krvn::updater
