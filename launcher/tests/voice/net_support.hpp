// Running one voice connection in a test, with the session's events recorded.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "voice/net/channels.hpp"
#include "voice/net/net.hpp"
#include "voice/net/packet.hpp"
#include "voice/net/proto.hpp"

namespace krvn::voice::test {

class RecordingEvents : public NetEvents {
 public:
  void state_changed() override { note([&] { ++state_changes; }); }
  void connected(OutgoingSender s) override {
    note([&] {
      sender = std::move(s);
      ++connects;
    });
  }
  void voice_frame(VoicePacket p) override { note([&] { frames.push_back(std::move(p)); }); }
  // As the hub does: the account is looked up in the session state when the event comes.
  void speaking(std::uint32_t session, bool on) override {
    std::optional<std::uint32_t> account;
    if (lookup != nullptr) {
      std::lock_guard lock(lookup->mutex);
      if (auto user = lookup->data.users.find(session); user != lookup->data.users.end()) {
        account = user->second.account_id;
      }
    }
    note([&] {
      speaks.emplace_back(session, on);
      speaking_accounts.emplace_back(account, on);
    });
  }
  void disconnected() override {
    note([&] {
      sender.reset();
      ++disconnects;
    });
  }

  // Waits until `pred` holds (checked under the lock) or `limit` passed.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }

  std::mutex mutex;
  std::condition_variable cv;
  int state_changes = 0, connects = 0, disconnects = 0;
  OutgoingSender sender;
  std::vector<VoicePacket> frames;
  std::vector<std::pair<std::uint32_t, bool>> speaks;
  std::vector<std::pair<std::optional<std::uint32_t>, bool>> speaking_accounts;
  SessionState* lookup = nullptr;

 private:
  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    cv.notify_all();
  }
};

// Timings short enough for tests; each test overrides what it exercises.
inline VoiceTimings fast_timings() {
  VoiceTimings t;
  t.connect_timeout = std::chrono::milliseconds(2000);
  // A handshake under the thread checker on a loaded machine takes longer than a second.
  t.tls_timeout = std::chrono::milliseconds(2500);
  t.login_timeout = std::chrono::milliseconds(300);
  t.ping_interval = std::chrono::milliseconds(5000);
  t.ping_timeout = std::chrono::milliseconds(300);
  t.tick = std::chrono::milliseconds(10);
  t.silence = std::chrono::milliseconds(60);
  t.writer_wait = std::chrono::milliseconds(300);
  return t;
}

// For a real server under the sanitizers: generous limits, quick ticks.
inline VoiceTimings server_timings() {
  VoiceTimings t = fast_timings();
  t.tls_timeout = std::chrono::milliseconds(5000);
  t.login_timeout = std::chrono::milliseconds(5000);
  t.ping_timeout = std::chrono::milliseconds(5000);
  return t;
}

struct RunningConnection {
  RecordingEvents events;
  SessionState state;
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  std::future<SessionEnd> end;

  RunningConnection() { events.lookup = &state; }
  RunningConnection(const RunningConnection&) = delete;
  RunningConnection& operator=(const RunningConnection&) = delete;
  // A test that stops early (a failed assertion) would otherwise leave the session running on
  // the shared runtime with references into this object, and the program's exit would wait on
  // it until the test's time limit.
  ~RunningConnection() {
    if (!end.valid()) return;
    cancel->set();
    if (end.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      std::fputs("voice test: a cancelled connection did not end within 15 s\n", stderr);
      std::abort();
    }
  }
  void start(VoiceCredentials creds, VoiceTimings timings = server_timings(), TlsOptions tls = {},
             net::NameLookup lookup = {}) {
    end = asio::co_spawn(runtime::strand(),
                         voice_connection(std::move(creds), state, events, cancel,
                                          ConnectionOptions{timings, std::move(tls), std::move(lookup)}),
                         asio::use_future);
  }
  SessionEnd wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (end.wait_for(limit) != std::future_status::ready) {
      cancel->set();
      return end.get();
    }
    return end.get();
  }
};

// Voice frames from `talker`, the one at `last_sequence` flagged as the last, at a talking
// client's pace: the k-th no sooner than k 20 ms frames after the call, which comes right after
// the talker counted as connected. The voice server holds each user to its bandwidth counted from
// the moment it accepted the connection, and drops what is over: frames sent at once right after
// the login lose the last.
inline bool talk(RunningConnection& talker, std::initializer_list<std::uint64_t> sequences,
                 std::uint64_t last_sequence, const Bytes& payload) {
  const auto start = std::chrono::steady_clock::now();
  int frames = 0;
  for (const std::uint64_t seq : sequences) {
    std::this_thread::sleep_until(start + ++frames * std::chrono::milliseconds(20));
    if (!talker.events.sender.try_send({static_cast<std::uint16_t>(MsgType::UDPTunnel),
                                        encode_voice_packet(seq, payload, seq == last_sequence)})) {
      return false;
    }
  }
  return true;
}

}  // namespace krvn::voice::test
