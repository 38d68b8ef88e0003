// The voice engine's shared object and its audio threads, as far as start-up and exit need them.
// The audio path replaces the thread bodies; until then they sleep until the stop signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.hpp"
#include "core/error.hpp"
#include "voice/cancel.hpp"

namespace krvn::voice {

// Shared by the three audio threads and the engine.
struct AudioShared {
  float input_gain = 1.0f;
  float output_gain = 1.0f;
  std::uint32_t bitrate = 32000;
  std::atomic<bool> stop{false};

  // Parks the calling thread until woken or stopped.
  void park();
  // Wakes the parked "voice-capture" and "voice-mixer" threads.
  void wake_parked();

 private:
  std::mutex park_mutex_;
  std::condition_variable park_cv_;
  std::uint64_t wakes_ = 0;
};

// A small unbounded queue between threads; send fails once it is closed.
template <class T>
class Mailbox {
 public:
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  std::optional<T> try_receive() { return receive_for(std::chrono::milliseconds(0)); }
  // Waits without a limit.
  T receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

enum class DeviceCommand : std::uint8_t { Stop };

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

struct GameBridge {
  CancelSignal cancel;
  std::string secret;                        // 32 lower-case hex digits
  std::vector<std::filesystem::path> paths;  // where the file goes once the bridge listens
  common::Poisonable<std::vector<std::filesystem::path>> written;
};

struct VoiceHub {
  VoiceHub() = default;
  VoiceHub(const VoiceHub&) = delete;
  VoiceHub& operator=(const VoiceHub&) = delete;
  // Stops the audio threads that are still listed (start-up failed after they started).
  ~VoiceHub();

  CancelSignal cancel;  // the main cancel signal, set at shutdown
  GameBridge bridge;
  Mailbox<VoiceControl> control;
  common::Poisonable<std::shared_ptr<CancelSignal>> session_cancel;
  std::atomic<bool> session_active{false};
  std::shared_ptr<AudioShared> audio;
  std::shared_ptr<Mailbox<DeviceCommand>> devices;
  AudioThreadList threads;
};

// Sets the stop flag, sends the device thread its stop command, wakes the parked threads, then
// joins each listed thread that finishes by `join_wait` (polling every `join_step`); one still
// running then is detached, never left joinable.
void stop_audio_threads(VoiceHub& hub, std::chrono::milliseconds join_wait,
                        std::chrono::milliseconds join_step);

// 16 bytes of the system's secure random source as 32 lower-case hex digits.
std::string make_bridge_secret();

// Starts a named thread that marks itself finished when `body` returns; the error is the text
// start-up ends with ("spawn voice-capture: ...").
Result<AudioThread> spawn_audio_thread(std::string name, std::function<void()> body);

// Bodies of the audio threads until the audio path lands: they run until the stop flag is set
// (the device thread also ends on its stop command).
void capture_thread_main(std::shared_ptr<AudioShared> audio);
void mixer_thread_main(std::shared_ptr<AudioShared> audio);
void device_thread_main(std::shared_ptr<AudioShared> audio,
                        std::shared_ptr<Mailbox<DeviceCommand>> commands);

}  // namespace krvn::voice
