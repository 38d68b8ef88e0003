// The one link between the worker thread and the main thread: an unbounded first-in-first-out
// queue of WorkerMessage values with one sending and one receiving end.
//
// Besides the messages it carries the one decision the two threads must agree on: whether the
// launcher executable may still be replaced. The worker asks before it starts the swap; the main
// thread, ending the run early, refuses further swaps and learns whether one is under way, so
// that it can wait for it instead of cutting it off.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "messages.hpp"

namespace krvn::bootstrap {

namespace detail {
struct ChannelState;
}

class WorkerSender {
 public:
  WorkerSender(WorkerSender&&) noexcept = default;
  WorkerSender& operator=(WorkerSender&&) noexcept;
  ~WorkerSender();

  // Queues a message; false when the receiving end is gone (callers ignore that).
  bool send(WorkerMessage message) const;

  // Asks to start replacing the launcher executable. false when the main thread has already
  // ended the run; the swap must then not begin. A granted swap lasts until end_install().
  bool begin_install() const;
  void end_install() const;

 private:
  friend std::pair<WorkerSender, class WorkerReceiver> make_worker_channel();
  explicit WorkerSender(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

class WorkerReceiver {
 public:
  WorkerReceiver(WorkerReceiver&&) noexcept = default;
  WorkerReceiver& operator=(WorkerReceiver&&) noexcept;
  ~WorkerReceiver();

  enum class Poll { kMessage, kEmpty, kClosed };
  struct Received {
    Poll poll;
    std::optional<WorkerMessage> message;  // set for kMessage
  };

  // Takes the next waiting message without blocking; kClosed once the sender is gone and
  // nothing is left.
  Received try_recv();
  // Blocks until a message arrives (nullopt: the sender is gone and nothing is left).
  std::optional<WorkerMessage> recv();
  // As recv, but gives up at the deadline (nullopt then too).
  std::optional<WorkerMessage> recv_until(std::chrono::steady_clock::time_point deadline);
  // Blocks until the worker's Done and gives its outcome (nullopt: the sender is gone without
  // one). From this call on the channel keeps no other message and wakes this end for none,
  // so a download's stream of progress costs the worker no thread hop per piece.
  std::optional<UpdateOutcome> recv_outcome();

  // Refuses every later begin_install(); true when a swap is under way right now.
  bool stop_installs();

 private:
  friend std::pair<WorkerSender, WorkerReceiver> make_worker_channel();
  explicit WorkerReceiver(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<WorkerSender, WorkerReceiver> make_worker_channel();

// Sends a Status message with a copy of the text; a failed send is ignored.
void send_status(const WorkerSender& sender, std::string_view text);

}  // namespace krvn::bootstrap
