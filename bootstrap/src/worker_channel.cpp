/*
 * Connects two threads through one shared state: a message queue plus flags for which ends live
 * and whether an install may start or is running. Both ends hold that state by shared_ptr and
 * touch it under its mutex. Sending or dropping the sender wakes a waiting receiver, while the
 * sender never waits. Messages queued before the sender went away are still delivered before the
 * channel reports its end.
 */
#include "worker_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace krvn::bootstrap {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WorkerMessage> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool installs_stopped = false;
  bool installing = false;
  bool outcome_only = false;  // the receiver waits for Done alone
};
}  // namespace detail

namespace {

// Clears `installing` too, so a sender dropped in mid-install does not leave the flag set. The
// wake-up lets a blocked receiver see that nothing more will come. A moved-from sender has no
// state and is skipped.
void close_sender(detail::ChannelState* state) {
  if (state == nullptr) return;
  {
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->installing = false;
  }
  state->arrived.notify_all();
}

// Nobody is notified, since the sending side never blocks. Installs are refused from here on, as
// no one is left to wait for them.
void close_receiver(detail::ChannelState* state) {
  if (state == nullptr) return;
  std::lock_guard lock(state->mutex);
  state->receiver_alive = false;
  state->installs_stopped = true;
  state->queue.clear();
}

}  // namespace

WorkerSender::WorkerSender(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {}

// The old channel is closed before its state is replaced; otherwise its receiver could wait
// forever for a sender that no longer exists.
WorkerSender& WorkerSender::operator=(WorkerSender&& other) noexcept {
  if (this != &other) {
    close_sender(state_.get());
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerSender::~WorkerSender() { close_sender(state_.get()); }

bool WorkerSender::send(WorkerMessage message) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    // A message dropped here still counts as sent: the receiver is alive and has only said that it
    // does not want it.
    if (state_->outcome_only && !std::holds_alternative<Done>(message)) return true;
    state_->queue.push_back(std::move(message));
  }
  state_->arrived.notify_all();
  return true;
}

// Test and set share one lock with stop_installs(), so an install is either refused or visible
// there as running; there is no gap between the two.
bool WorkerSender::begin_install() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->installs_stopped) return false;
  state_->installing = true;
  return true;
}

void WorkerSender::end_install() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->installing = false;
}

WorkerReceiver::WorkerReceiver(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {}

WorkerReceiver& WorkerReceiver::operator=(WorkerReceiver&& other) noexcept {
  if (this != &other) {
    close_receiver(state_.get());
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerReceiver::~WorkerReceiver() { close_receiver(state_.get()); }

WorkerReceiver::Received WorkerReceiver::try_recv() {
  if (!state_) return {Poll::kClosed, std::nullopt};
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    Received r{Poll::kMessage, std::move(state_->queue.front())};
    state_->queue.pop_front();
    return r;
  }
  return {state_->sender_alive ? Poll::kEmpty : Poll::kClosed, std::nullopt};
}

std::optional<WorkerMessage> WorkerReceiver::recv() {
  return recv_until(std::chrono::steady_clock::time_point::max());
}

std::optional<WorkerMessage> WorkerReceiver::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  const auto ready = [&] { return !state_->queue.empty() || !state_->sender_alive; };
  // The maximum gets a plain wait because a standard library may convert the deadline to another
  // clock, where that value could overflow.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    state_->arrived.wait(lock, ready);
  } else if (!state_->arrived.wait_until(lock, deadline, ready)) {
    return std::nullopt;
  }
  if (state_->queue.empty()) return std::nullopt;
  WorkerMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

std::optional<UpdateOutcome> WorkerReceiver::recv_outcome() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // Flag and clean-up happen under one lock, so from here the queue can hold nothing but Done and
  // the std::get below cannot throw. A queue of Status, Done shrinks to Done and returns at once.
  state_->outcome_only = true;
  std::erase_if(state_->queue,
                [](const WorkerMessage& m) { return !std::holds_alternative<Done>(m); });
  state_->arrived.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
  if (state_->queue.empty()) return std::nullopt;
  UpdateOutcome outcome = std::move(std::get<Done>(state_->queue.front()).outcome);
  state_->queue.pop_front();
  return outcome;
}

bool WorkerReceiver::stop_installs() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  state_->installs_stopped = true;
  return state_->installing;
}

// The state lives until the later of the two ends is gone, so either may be destroyed first.
std::pair<WorkerSender, WorkerReceiver> make_worker_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {WorkerSender(state), WorkerReceiver(state)};
}

void send_status(const WorkerSender& sender, std::string_view text) {
  (void)sender.send(Status{std::string(text)});
}

}  // namespace krvn::bootstrap
