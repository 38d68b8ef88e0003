// The game bridge: the shared record, the bridge file, the loopback listener, one task per game
// connection, and the link state that decides which connection is current and holds the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sync.hpp"
#include "core/runtime.hpp"
#include "voice/bridge/bridge_protocol.hpp"
#include "core/cancel_signal.hpp"
#include "voice/timings.hpp"

namespace asio::ip {
class address;
}

namespace asio::ip {
class tcp;
}

namespace krvn::voice {

// The `settings` message's values for the engine: absent stays absent.
struct BridgeSettings {
  std::optional<std::string> input;
  std::optional<float> out;  // 0..100
  std::optional<float> mic;  // 0..100, 50 is unity
};

// What the bridge asks of the engine; the hub implements it, tests supply their own.
class BridgeControl {
 public:
  virtual ~BridgeControl() = default;
  virtual runtime::Task<bool> account_check(std::optional<std::uint64_t> dbid) = 0;
  virtual BridgeSnapshot snapshot() = 0;
  virtual void set_game_link(bool on) = 0;
  virtual void set_ptt(bool on) = 0;
  virtual void mute_user(std::uint64_t id, bool on) = 0;
  virtual void apply_settings(BridgeSettings settings) = 0;
  virtual void request_devices() = 0;
  virtual void set_mic_test(bool on) = 0;
};

// An unbounded queue between tasks, for one consumer: a push never blocks; a pop waits for an
// item.
template <class T>
class TaskQueue {
 public:
  bool push(T item) {
    return push_if(std::move(item), [](std::deque<T>&) { return true; });
  }
  // Refused (false) while `limit` items wait.
  bool push_bounded(T item, std::size_t limit) {
    return push_if(std::move(item), [limit](std::deque<T>& items) { return items.size() < limit; });
  }
  // Drops the waiting items `replaced` holds for, then queues `item`: where only the latest of
  // a kind counts, one of them waits however fast they come.
  template <class Replaced>
  bool push_latest(T item, Replaced replaced) {
    return push_if(std::move(item), [&](std::deque<T>& items) {
      std::erase_if(items, replaced);
      return true;
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // The next item; nothing once closed and empty. Safe to cancel, also as a branch of
  // `a || b`: a pop woken just as another branch won takes no item, since only the winner's
  // result is kept.
  runtime::Task<std::optional<T>> pop() {
    for (;;) {
      std::shared_ptr<Wake> wake;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
        // A fresh channel for every wait: asio 1.22 leaves a buffered channel whose waiting
        // receive was cancelled refusing try_send while its buffer is empty, and a push made
        // before the next receive starts would then wake nobody.
        wake = waiting_ = std::make_shared<Wake>(runtime::executor(), 1);
      }
      co_await wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
      }
    }
  }
  void close() {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = std::move(waiting_);
    }
    if (wake) (void)wake->try_send(asio::error_code{}, true);
  }

 private:
  template <class Admit>
  bool push_if(T item, Admit admit) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !admit(items_)) return false;
      items_.push_back(std::move(item));
      wake = std::move(waiting_);
    }
    if (wake) (void)wake->try_send(asio::error_code{}, true);
    return true;
  }

  using Wake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<Wake> waiting_;  // the wait in progress, if any
};

// What a connection's task waits for: a line read, the end of the stream, a line queued for
// the game, or its cancel signal.
struct ConnEvent {
  enum class Kind : std::uint8_t { Line, End, Outgoing, Cancelled } kind = Kind::End;
  std::string text;
  bool state = false;  // an Outgoing `state` line: a newer one replaces it while it waits
};
using ConnQueue = TaskQueue<ConnEvent>;

// Lines waiting for a game: beyond this many a pushed line is dropped. A game that reads them
// is far below it; one that stops reading is dropped at the idle limit of its blocked write.
inline constexpr std::size_t kGameQueueLimit = 4096;

struct GameConnection {
  std::optional<std::string> last_state;
  std::shared_ptr<ConnQueue> queue;  // lines pushed as Outgoing
  std::shared_ptr<CancelSignal> cancel;
  std::uint64_t conn_id = 0;
  bool account_ok = false;
  int level = 1;
};

// One of the bridge's two timers. At most one task runs it: a restart moves the deadline of
// the running task instead of starting another.
struct BridgeTimer {
  std::uint64_t generation = 0;  // the grace period or test it ends
  std::chrono::steady_clock::time_point due{};
  bool running = false;
};

struct LinkState {
  BridgeTimer grace_timer, mic_test_timer;
  std::optional<std::uint64_t> holder;
  std::optional<std::uint64_t> grace;
  std::optional<std::uint64_t> mic_test;
  std::optional<GameConnection> current;
  std::uint64_t generation = 0;
  bool enabled = false;
  bool link_active = false;
};

struct BridgeAction {
  enum class Kind : std::uint8_t { GameLink, Ptt, MicTest, SendState, ScheduleGraceEnd, ScheduleMicTestEnd };
  Kind kind{};
  bool on = false;
  std::uint64_t generation = 0;
  bool operator==(const BridgeAction&) const = default;
};
using BridgeActions = std::vector<BridgeAction>;

struct BridgeShared : std::enable_shared_from_this<BridgeShared> {
  BridgeShared(std::string secret, const VoiceTimings& timings);

  std::string secret;  // never logged
  Ms idle_timeout, link_grace, mic_test_limit, accept_retry;
  CancelSignal cancel;
  common::Poisonable<std::vector<std::filesystem::path>> written_files;
  common::Poisonable<LinkState> link;
  std::atomic<std::uint64_t> next_conn_id{1};
  std::atomic<std::uint16_t> port{0};
  // Timer tasks alive: the grace period's and the microphone test's.
  std::atomic<int> grace_tasks{0}, mic_test_tasks{0};

  // Set once; later calls keep the first.
  void set_control(const std::shared_ptr<BridgeControl>& control);
  std::shared_ptr<BridgeControl> control() const;

 private:
  mutable std::mutex control_mutex_;
  std::weak_ptr<BridgeControl> control_;
  bool control_set_ = false;
};

// Where the bridge file belongs; the game's own folder is created when missing.
std::vector<std::filesystem::path> voice_bridge_file_paths(const std::filesystem::path& install_dir);

// Writes the file (owner-only) to every path and removes those no longer listed; nothing while
// the bridge does not listen.
void write_voice_bridge_file(BridgeShared& bridge, const std::vector<std::filesystem::path>& paths);

// Opens 127.0.0.1 on a free port, starts the accept loop and writes the bridge file.
runtime::Task<void> bridge_listener(std::vector<std::filesystem::path> paths,
                                    std::shared_ptr<BridgeShared> bridge,
                                    std::shared_ptr<BridgeControl> control);

// Whether a game connection comes from this machine (127.0.0.0/8, ::1, or 127/8 mapped into
// IPv6); any other peer is closed at once.
bool is_loopback_peer(const asio::ip::address& address);

// Cancels the bridge and removes every file written.
void close_bridge(BridgeShared& bridge);

// The link state's operations; each applies what it decided once the lock is released.
void register_connection(BridgeShared& bridge, GameConnection connection);
void unregister_connection(BridgeShared& bridge, std::uint64_t conn_id);
void bridge_mic_test(BridgeShared& bridge, std::uint64_t conn_id, bool on);
void bridge_set_enabled(BridgeShared& bridge, std::uint64_t conn_id, bool enabled);
// Push-to-talk from a game counts only while its connection is the current one.
void bridge_set_ptt(BridgeShared& bridge, std::uint64_t conn_id, bool on);
void send_bridge_state(BridgeShared& bridge);
void apply_bridge_actions(BridgeShared& bridge, const BridgeActions& actions);
// Under the lock: the game link follows enabled and (holder or grace).
void update_game_link(LinkState& link, BridgeActions& actions);

// Hands `line` to the current connection when it speaks at least `min_level`; else dropped.
void push_to_game(BridgeShared& bridge, std::string line, int min_level = 1);

}  // namespace krvn::voice
