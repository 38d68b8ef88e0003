// The progress counters' event "update://progress" and the ticker that sends it every 200 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/handle.hpp"
#include "updater/job.hpp"

namespace krvn::updater {

inline constexpr std::chrono::milliseconds kProgressInterval{200};

// The first sample is taken as it is, later ones weigh 0.3.
double smooth_speed(double speed, double sample);
// Seconds left, or none without a speed or once everything is done.
std::optional<std::uint64_t> eta_seconds(std::uint64_t downloaded, std::uint64_t total,
                                         std::uint64_t speed_bps);
// Truncation into 64 bits: negative and not-a-number give 0, too large the largest value.
std::uint64_t speed_to_u64(double speed);

void emit_progress(const Updater& updater, std::string_view phase, std::uint64_t speed_bps);

// A running ticker; stop() ends it without a last event and waits until it has.
class ProgressTicker {
 public:
  ProgressTicker(const Updater& updater, std::string phase, std::shared_ptr<CancelSignal> cancel);
  runtime::Task<void> stop();

 private:
  std::shared_ptr<CancelSignal> stop_;
  JobHandle task_;
};

}  // namespace krvn::updater
