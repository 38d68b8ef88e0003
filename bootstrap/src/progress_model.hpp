// The progress window's behaviour, apart from any toolkit: what it shows and how it ends the
// run. The toolkit delivers ticks and the close request and mirrors state() on screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "launcher_start.hpp"
#include "messages.hpp"
#include "worker_channel.hpp"

namespace krvn::bootstrap {

inline constexpr std::string_view kWindowTitle = "Korvane";
inline constexpr std::string_view kProductName = "KORVANE";
inline constexpr std::uint32_t kBarRange = 1000;
// The outcome when the worker ends without a result (the window road).
inline constexpr std::string_view kWorkerEndedText = "worker ended without a result";
inline constexpr std::string_view kCancelledText = "cancelled by user";

struct ProgressState {
  std::string status;
  bool marquee = true;         // indeterminate until the first progress with a total
  std::uint32_t position = 0;  // 0..kBarRange (more is shown as full)
  bool timer_running = true;
  bool quit = false;  // the message loop should end
};

// done / total * 1000, truncated, held within 32 bits.
std::uint32_t bar_position(std::uint64_t done, std::uint64_t total);

using FinishFn = std::function<void(LaunchRequest, const UpdateOutcome&)>;

class ProgressModel {
 public:
  struct Timings {
    // A close while the launcher executable is being replaced waits this long for the end.
    std::chrono::milliseconds install_wait{30000};
  };

  ProgressModel(WorkerReceiver receiver, LaunchRequest request, FinishFn finish_fn);
  ProgressModel(WorkerReceiver receiver, LaunchRequest request, FinishFn finish_fn,
                Timings timings);

  // Applies every waiting message in order; ends the run on Done, or when the worker ended
  // without one.
  void on_tick();
  // The user closed the window: ends the run with "cancelled by user", unless the swap is
  // under way, in which case its result is waited for (bounded) and logged instead.
  void on_close();

  const ProgressState& state() const { return state_; }
  bool finished() const { return !slot_.has_value(); }

 private:
  void apply(const Status& message);
  void apply(const Progress& message);
  void end_run(const UpdateOutcome& outcome);

  WorkerReceiver receiver_;
  std::optional<LaunchRequest> slot_;
  FinishFn finish_;
  Timings timings_;
  ProgressState state_;
};

}  // namespace krvn::bootstrap
