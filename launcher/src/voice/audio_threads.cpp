/*
 * Starts, idles and stops the voice engine's audio threads, and makes the bridge secret.
 * spawn_audio_thread pairs each thread with a finished flag, which stop_audio_threads polls so
 * that a hung body cannot hold up shutdown. The idle bodies recheck the shared stop flag after
 * waking, so stopping sets it before it wakes them.
 */
#include "voice/audio_threads.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/fs.hpp"

namespace krvn::voice {

void AudioShared::park() {
  std::unique_lock lock(park_mutex_);
  // Waiting for a changed count filters out spurious wake-ups: with 4 seen, the wait ends once
  // wakes_ reaches 5. An earlier wake is not remembered, but a stop is, through its flag.
  const std::uint64_t seen = wakes_;
  park_cv_.wait(lock, [&] { return wakes_ != seen || stop.load(); });
}

void AudioShared::wake_parked() {
  {
    // Taking the mutex after stop was stored keeps the notification from falling between a parking
    // thread's test and its sleep.
    std::lock_guard lock(park_mutex_);
    ++wakes_;
  }
  park_cv_.notify_all();
  capture_parker.unpark();
  mixer_parker.unpark();
}

void AudioThreadList::set(std::vector<AudioThread> threads) {
  std::lock_guard lock(mutex_);
  for (auto& thread : threads) threads_.push_back(std::move(thread));
}

std::vector<AudioThread> AudioThreadList::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(threads_, {});
}

AudioShared::AudioShared()
    : mixer_frames(std::make_shared<audio::VoiceFrameQueue>()),
      audio_events(std::make_shared<ByteChannel>()) {}

void stop_audio_threads(AudioShared& audio_shared, Mailbox<DeviceCommand>& devices,
                        AudioThreadList& list, std::chrono::milliseconds join_wait,
                        std::chrono::milliseconds join_step) {
  using Clock = std::chrono::steady_clock;
  audio_shared.stop.store(true);
  (void)devices.send(DeviceCommand::of(DeviceCommand::Kind::Exit));
  audio_shared.wake_parked();
  audio_shared.mixer_frames->close();
  std::vector<AudioThread> threads = list.take();
  // One deadline serves the whole list: with a join_wait of 2 s, three hung threads cost about 2
  // s, not 6. Later threads still have their flag checked and are joined if finished.
  const auto deadline = Clock::now() + join_wait;
  for (auto& audio : threads) {
    while (!audio.finished->load(std::memory_order_acquire) && Clock::now() < deadline) {
      std::this_thread::sleep_for(join_step);
    }
    if (!audio.thread.joinable()) continue;
    if (audio.finished->load(std::memory_order_acquire)) {
      audio.thread.join();
    } else {
      // Left to the process exit.
      audio.thread.detach();
    }
  }
}

std::string make_bridge_secret() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secure source the bridge must not run on a guessable secret.
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // High nibble first: 0xa7 becomes 'a', then '7'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

Result<AudioThread> spawn_audio_thread(std::string name, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([name, finished, body = std::move(body)] {
      // Linux takes at most 15 characters plus the terminator and rejects a longer name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (...) {
        // The result, even an abnormal end, is discarded at join.
      }
      // Reached after a throw as well; otherwise shutdown would wait out its deadline for a body
      // that had already ended.
      finished->store(true, std::memory_order_release);
    });
    return AudioThread{std::move(name), std::move(thread), std::move(finished)};
  } catch (const std::system_error& e) {
    return std::unexpected(
        AppError::other("spawn " + name + ": " + common::os_error_text(e.code())));
  }
}

// Without audio work the threads sleep until woken: no periodic wake-ups.
void capture_thread_main(std::shared_ptr<AudioShared> audio) {
  while (!audio->stop.load()) audio->park();
}

void mixer_thread_main(std::shared_ptr<AudioShared> audio) {
  auto frames = audio->mixer_frames;
  auto wake = std::make_shared<audio::Parker>();
  // Registered before the first drain, so frames queued earlier are taken below without needing a
  // wake.
  frames->wake_on_send(wake);
  while (!audio->stop.load() && !frames->closed()) {
    while (frames->take([](const audio::VoiceFrameView&) {})) {
    }
    if (!frames->closed()) wake->park();
  }
  frames->wake_on_send(nullptr);
}

void device_thread_main(std::shared_ptr<AudioShared> audio,
                        std::shared_ptr<Mailbox<DeviceCommand>> commands) {
  while (!audio->stop.load()) {
    // receive() blocks without a limit, so on an empty mailbox it takes the Exit command, not just
    // the stop flag, to end this loop.
    if (commands->receive().kind == DeviceCommand::Kind::Exit) return;
  }
}

}  // namespace krvn::voice
