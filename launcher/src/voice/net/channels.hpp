// The small channels between the voice engine's tasks: one-byte values that never block the
// sender, a change notification that keeps only the latest change, and the session's outgoing
// queue, which closes when its last sender is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "voice/net/packet.hpp"

namespace krvn::voice {

// Control values and audio events: a send never blocks; it is dropped once the receiver ended.
class ByteChannel {
 public:
  ByteChannel() : channel_(runtime::executor(), 1024) {}
  bool send(std::uint8_t value) { return channel_.try_send(asio::error_code{}, value); }
  // The next value; nothing once the channel is closed.
  runtime::Task<std::optional<std::uint8_t>> receive();
  // A value already waiting, without waiting.
  std::optional<std::uint8_t> try_receive() {
    std::optional<std::uint8_t> got;
    (void)channel_.try_receive([&](asio::error_code ec, std::uint8_t value) {
      if (!ec) got = value;
    });
    return got;
  }
  void close() { channel_.close(); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, std::uint8_t)> channel_;
};

// Keeps only the latest change: notifications that arrive during a pass merge into one more.
// One waiter at a time.
class ChangeNotifier {
 public:
  void notify();
  // Completes at the next change (or one already pending); false once closed. Safe to cancel,
  // also as a branch of `a || b`: a change that came meanwhile stays pending.
  runtime::Task<bool> changed();
  void close();

 private:
  using Wake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::mutex mutex_;
  bool pending_ = false;
  bool closed_ = false;
  std::shared_ptr<Wake> waiting_;  // the wait in progress, if any
};

struct Outgoing {
  std::uint16_t type = 0;
  Bytes body;
};

using OutgoingChannel = asio::experimental::concurrent_channel<void(asio::error_code, Outgoing)>;

// A sender of the outgoing queue; the queue closes when the last copy is gone.
class OutgoingSender {
 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<OutgoingChannel> channel);
  explicit operator bool() const { return life_ != nullptr; }
  // Without waiting: false when the queue is full, closed or this sender is empty.
  bool try_send(Outgoing item) const;
  // Waits for room; false when the queue is closed.
  runtime::Task<bool> send(Outgoing item) const;
  void reset() { life_.reset(); }

 private:
  struct Life;
  std::shared_ptr<Life> life_;
};

inline constexpr std::size_t kOutgoingCapacity = 256;

// The input devices as the device layer enumerates them, and the one in use ("" for none).
struct DeviceList {
  std::vector<std::string> input;
  std::string current;
};

}  // namespace krvn::voice
