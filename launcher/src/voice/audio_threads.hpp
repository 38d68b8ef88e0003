// The audio threads and what they share with the rest of the engine. The audio path replaces the
// thread bodies; until then they sleep until there is work.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.hpp"
#include "core/cancel_signal.hpp"
#include "core/error.hpp"
#include "voice/audio/frame_queue.hpp"
#include "voice/audio/parker.hpp"
#include "voice/net/channels.hpp"
#include "voice/net/packet.hpp"

namespace krvn::voice {

// A small queue between threads; send fails once it is closed. A receiver that parks instead
// of waiting here names its parker, which every send and the close then unpark. A look into an
// empty mailbox takes no lock, so an audio thread that checks it every period never waits for a
// sender.
template <class T>
class Mailbox {
 public:
  bool send(T value) {
    std::shared_ptr<audio::Parker> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
      size_.store(queue_.size(), std::memory_order_release);
      wake = wake_;
    }
    wake_receiver(wake);
    return true;
  }
  // Sends `value` behind what is pending, dropping the pending values `replaced` holds for:
  // where only the latest of a kind counts, a sender that outruns the receiver leaves one of
  // them pending instead of a backlog that grows with its pace.
  template <class Replaced>
  bool send_latest(T value, Replaced replaced) {
    std::shared_ptr<audio::Parker> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      std::erase_if(queue_, replaced);
      queue_.push_back(std::move(value));
      size_.store(queue_.size(), std::memory_order_release);
      wake = wake_;
    }
    wake_receiver(wake);
    return true;
  }
  // Empty to stop the wakes; the receiver clears it before it ends.
  void wake_on_send(std::shared_ptr<audio::Parker> parker) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(parker);
  }
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    return pop_locked();
  }
  // Never waits: a timed wait of zero still sleeps in the kernel.
  std::optional<T> try_receive() {
    if (size_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return pop_locked();
  }
  // Waits without a limit.
  T receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    return pop_locked();
  }
  // Waits for a value; nothing once closed and empty.
  std::optional<T> receive_open() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    return pop_locked();
  }
  void close() {
    std::shared_ptr<audio::Parker> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closed_seen_.store(true, std::memory_order_release);
      wake = wake_;
    }
    cv_.notify_all();
    if (wake) wake->unpark();
  }
  // How many of the pending values `pred` holds for.
  template <class Pred>
  std::size_t count_if(Pred pred) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), pred));
  }
  // Closed and nothing left to take.
  bool drained() {
    if (!closed_seen_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mutex_);
    return closed_ && queue_.empty();
  }

 private:
  T pop_locked() {
    T value = std::move(queue_.front());
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_release);
    return value;
  }
  void wake_receiver(const std::shared_ptr<audio::Parker>& wake) {
    cv_.notify_one();
    if (wake) wake->unpark();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  // What the lock-free looks read: the queue's length and the close.
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> closed_seen_{false};
  std::shared_ptr<audio::Parker> wake_;
};

// Commands of the device thread.
struct DeviceCommand {
  enum class Kind : std::uint8_t { SetActive, SelectInput, ListDevices, StreamError, Exit } kind{};
  bool active = false;  // SetActive
  std::string input;    // SelectInput: "" is the system's default input
  // ListDevices: the first answer counts; dropped unanswered, the requester is told at once.
  std::function<void(DeviceList)> reply;
  // StreamError: from the stream opened by attempt `generation`.
  std::string message;
  std::uint64_t generation = 0;
  bool output = false;
  std::uint8_t error_kind = 0;

  static DeviceCommand of(Kind kind, bool active = false, std::string input = {}) {
    DeviceCommand cmd;
    cmd.kind = kind;
    cmd.active = active;
    cmd.input = std::move(input);
    return cmd;
  }
};

// Shared by the hub, the three audio threads and the session's outgoing voice path. What the
// real-time code reads are plain atomics.
struct AudioShared {
  AudioShared();

  std::shared_ptr<audio::VoiceFrameQueue> mixer_frames;  // incoming voice for the mixer
  std::shared_ptr<ByteChannel> audio_events;          // one-byte events for the forwarder

  // The session's outgoing queue while a session is attached.
  std::mutex network_mutex;
  OutgoingSender network;

  std::mutex gains_mutex;
  std::map<std::uint32_t, float> speaker_gains;  // session id -> gain; 0.0 silences
  std::atomic<std::uint64_t> gains_version{0};

  std::atomic<float> input_gain{1.0f};
  std::atomic<float> output_gain{1.0f};
  std::atomic<std::uint32_t> bitrate{32000};
  std::atomic<std::uint32_t> underruns{0};
  std::atomic<bool> mic_test{false};
  std::atomic<bool> ptt{false};
  std::atomic<bool> session_attached{false};
  std::atomic<bool> stop{false};

  // The wakes of "voice-capture" and "voice-mixer"; the flags tell that the thread started and
  // its wake may be handed to a stream callback.
  audio::Parker capture_parker;
  audio::Parker mixer_parker;
  std::atomic<bool> capture_thread_set{false};
  std::atomic<bool> mixer_thread_set{false};

  // Parks the calling thread until woken or stopped.
  void park();
  // Wakes the parked "voice-capture" and "voice-mixer" threads.
  void wake_parked();

 private:
  std::mutex park_mutex_;
  std::condition_variable park_cv_;
  std::uint64_t wakes_ = 0;
};

// Control values of the voice session, one byte each on the control channel.
enum class VoiceControl : std::uint8_t {
  LinkChanged = 0,  // the game link switch changed
  SignedIn = 1,     // new credentials or connection settings: start over with a fresh token
  SignedOut = 2,    // the session was cleared
  Shutdown = 3,     // the application exits
};

// An audio thread and whether its body has returned.
struct AudioThread {
  std::string name;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// The audio threads still to be stopped. A plain lock without poisoning: a list that hid its
// threads after a throw would leave them to be destroyed joinable, which ends the process.
class AudioThreadList {
 public:
  // Runs fn(list) under the lock; an exception propagates and the list stays as fn left it.
  template <class F>
  auto update(F&& fn) -> decltype(fn(std::declval<std::vector<AudioThread>&>())) {
    std::lock_guard lock(mutex_);
    return fn(threads_);
  }
  // Adds `threads` after those listed; a listed thread is never dropped.
  void set(std::vector<AudioThread> threads);
  // Empties the list and hands its threads to the caller.
  std::vector<AudioThread> take();

 private:
  std::mutex mutex_;
  std::vector<AudioThread> threads_;
};

// Sets the stop flag, sends the device thread its exit command, wakes the other two, then
// joins each listed thread that finishes by `join_wait` (polling every `join_step`); one still
// running then is detached, never left joinable.
void stop_audio_threads(AudioShared& audio, Mailbox<DeviceCommand>& devices, AudioThreadList& threads,
                        std::chrono::milliseconds join_wait, std::chrono::milliseconds join_step);

// 16 bytes of the system's secure random source as 32 lower-case hex digits.
std::string make_bridge_secret();

// Starts a named thread that marks itself finished when `body` returns; the error is the text
// start-up ends with ("spawn voice-capture: ...").
Result<AudioThread> spawn_audio_thread(std::string name, std::function<void()> body);

// Idle bodies of the three audio threads, for tests of the hub's start and shutdown without
// sound: they run until the stop flag is set (the device thread also ends on its stop command).
void capture_thread_main(std::shared_ptr<AudioShared> audio);
void mixer_thread_main(std::shared_ptr<AudioShared> audio);  // drops the frames it receives
void device_thread_main(std::shared_ptr<AudioShared> audio,
                        std::shared_ptr<Mailbox<DeviceCommand>> commands);

}  // namespace krvn::voice
