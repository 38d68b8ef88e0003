/*
 * Reports download progress while a job runs. ProgressTicker starts a coroutine that samples the
 * shared byte counter on a fixed schedule, smooths the speed and hands it to emit_progress, which
 * works out the time left and emits the event. The coroutine ends on the job's cancel signal or on
 * the ticker's own stop signal, which stop() sets before it waits for the coroutine to finish.
 */
#include "updater/progress.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>

#include "common/text.hpp"
#include "logging/logging.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kProgressTarget = "krvn_launcher_lib::updater";

runtime::Task<void> ticker(Updater updater, std::string phase,
                           std::shared_ptr<CancelSignal> cancel,
                           std::shared_ptr<CancelSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  auto& progress = *updater.progress;
  Clock::time_point last = Clock::now();
  std::uint64_t last_bytes = progress.downloaded.load();
  double speed = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();  // the first tick is immediate
  while (true) {
    timer.expires_at(next);
    // The timer's error arrives as a value, not an exception. Index 0 means the timer came first;
    // otherwise cancel or stop did, and the ticker ends without another event.
    auto first = co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                           cancel->wait() || stop->wait());
    if (first.index() != 0) co_return;
    // Counted from the planned time, not from now, so one late tick does not shift the later ones.
    next += kProgressInterval;
    const auto now = Clock::now();
    const std::uint64_t bytes = progress.downloaded.load();
    const double seconds = std::chrono::duration<double>(now - last).count();
    if (seconds > 0) {
      // A counter that went backwards counts as no progress; the unsigned difference would wrap to
      // a huge speed.
      const double sample =
          static_cast<double>(bytes > last_bytes ? bytes - last_bytes : 0) / seconds;
      speed = smooth_speed(speed, sample);
    }
    last = now;
    last_bytes = bytes;
    emit_progress(updater, phase, speed_to_u64(speed));
  }
}

}  // namespace

double smooth_speed(double speed, double sample) {
  // With a speed of 1000 and a sample of 2000 the result is 700 + 600 = 1300.
  return speed == 0 ? sample : 0.7 * speed + 0.3 * sample;
}

std::optional<std::uint64_t> eta_seconds(std::uint64_t downloaded, std::uint64_t total,
                                         std::uint64_t speed_bps) {
  if (speed_bps == 0 || downloaded >= total) return std::nullopt;
  // Rounds down: 600 bytes left at 250 per second give 2.
  return (total - downloaded) / speed_bps;
}

std::uint64_t speed_to_u64(double speed) {
  if (!(speed > 0)) return 0;
  // The bound is 2^64; converting a double that large to 64 bits would be undefined behaviour.
  if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

void emit_progress(const Updater& updater, std::string_view phase, std::uint64_t speed_bps) {
  auto& progress = *updater.progress;
  const std::uint64_t downloaded = progress.downloaded.load();
  const std::uint64_t total = progress.total.load();
  common::Json payload = common::Json::object();
  try {
    payload["current_file"] = common::lossy_utf8(progress.current_file());
    payload["downloaded"] = downloaded;
    auto eta = eta_seconds(downloaded, total, speed_bps);
    payload["eta_s"] = eta ? common::Json(*eta) : common::Json();
    payload["phase"] = std::string(phase);
    payload["speed_bps"] = speed_bps;
    payload["total"] = total;
    if (updater.events) updater.events->emit("update://progress", common::OrderedJson(payload));
  } catch (const std::exception& e) {
    KRVN_WARN(kProgressTarget, "cannot serialize {}: {}", "update://progress", e.what());
  }
}

ProgressTicker::ProgressTicker(const Updater& updater, std::string phase,
                               std::shared_ptr<CancelSignal> cancel)
    : stop_(std::make_shared<CancelSignal>()) {
  task_ = spawn_job([updater, phase = std::move(phase), cancel, stop = stop_]() {
    return ticker(updater, phase, cancel, stop);
  });
}

runtime::Task<void> ProgressTicker::stop() {
  stop_->set();
  co_await task_->wait();
}

}  // namespace krvn::updater
