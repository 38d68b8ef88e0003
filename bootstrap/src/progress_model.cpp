/*
 * Turns worker messages and the user's close into display state and a single call of finish_.
 * Ticks drain the channel without blocking, while a close may block until a running swap ends.
 * Both lead to end_run, where emptying slot_ marks the run as finished.
 */
#include "progress_model.hpp"

#include <cmath>
#include <utility>

#include "routine.hpp"

namespace krvn::bootstrap {

std::uint32_t bar_position(std::uint64_t done, std::uint64_t total) {
  // A total of 0 divides to NaN or infinity: the negated test below turns NaN into 0, and the next
  // one keeps infinity out of the cast. 1 of 3 gives 333.
  const double value = static_cast<double>(done) / static_cast<double>(total) * kBarRange;
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(value);
}

ProgressModel::ProgressModel(WorkerReceiver receiver, LaunchRequest request, FinishFn finish_fn)
    : ProgressModel(std::move(receiver), std::move(request), std::move(finish_fn), Timings{}) {}

ProgressModel::ProgressModel(WorkerReceiver receiver, LaunchRequest request, FinishFn finish_fn,
                             Timings timings)
    : receiver_(std::move(receiver)),
      slot_(std::move(request)),
      finish_(std::move(finish_fn)),
      timings_(timings) {
  state_.status = kCheckingStatus;
}

void ProgressModel::apply(const Status& message) { state_.status = message.text; }

void ProgressModel::apply(const Progress& message) {
  if (!message.total || *message.total == 0) return;
  state_.marquee = false;
  state_.position = bar_position(message.done, *message.total);
}

void ProgressModel::end_run(const UpdateOutcome& outcome) {
  state_.timer_running = false;
  // No swap may begin once the launcher has been started.
  (void)receiver_.stop_installs();
  // Emptied before the call, so a second end, such as a close after Done, cannot start the
  // launcher again.
  if (slot_) {
    LaunchRequest request = std::move(*slot_);
    slot_.reset();
    finish_(std::move(request), outcome);
  }
  state_.quit = true;
}

void ProgressModel::on_tick() {
  if (!state_.timer_running) return;
  for (;;) {
    auto received = receiver_.try_recv();
    if (received.poll == WorkerReceiver::Poll::kEmpty) return;
    if (received.poll == WorkerReceiver::Poll::kClosed) {
      end_run(std::unexpected(std::string(kWorkerEndedText)));
      return;
    }
    if (auto* done = std::get_if<Done>(&*received.message)) {
      end_run(done->outcome);
      return;
    }
    // Done was handled above, but visit must compile for each alternative and apply has no
    // overload for it.
    std::visit(
        [this](const auto& m) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, Done>) apply(m);
        },
        *received.message);
  }
}

void ProgressModel::on_close() {
  state_.timer_running = false;
  UpdateOutcome outcome = std::unexpected(std::string(kCancelledText));
  if (slot_ && receiver_.stop_installs()) {
    // The swap is under way: let it complete rather than start the launcher in its middle.
    const auto deadline = std::chrono::steady_clock::now() + timings_.install_wait;
    // The deadline is fixed beforehand, so the Status and Progress messages dropped here do not
    // prolong the wait. Without a Done the cancelled text stands.
    while (auto message = receiver_.recv_until(deadline)) {
      if (auto* done = std::get_if<Done>(&*message)) {
        outcome = done->outcome;
        break;
      }
    }
  }
  end_run(outcome);
}

}  // namespace krvn::bootstrap
