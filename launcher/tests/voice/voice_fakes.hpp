// Stand-ins for the voice engine's neighbours in tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "voice/bridge/bridge.hpp"
#include "voice/net/provider.hpp"

namespace krvn::voice::test {

// Signed in as account `dbid`, with the credentials given.
class FakeProvider : public ProviderApi {
 public:
  runtime::Task<bool> voice_session_check() const override { co_return signed_in.load(); }
  // Depends on creds alone: with none set it fails as NotSignedIn even while signed_in is true, so
  // a test sets the two separately.
  runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>> resolve_voice_token() const override {
    if (creds) co_return *creds;
    co_return std::unexpected(VoiceTokenError{VoiceTokenError::Kind::NotSignedIn, 0, ""});
  }
  // An empty id never matches, so a caller that knows no account gets false.
  runtime::Task<bool> account_check(std::optional<std::uint64_t> id) const override {
    co_return id && *id == dbid;
  }
  // Atomic, so a test can flip it while a coroutine on another thread reads it. The plain fields
  // below have no such guard and are to be set before that.
  std::atomic<bool> signed_in{true};
  std::uint64_t dbid = 1001;
  std::optional<VoiceCredentials> creds;
};

// Records every call of the bridge on the engine, one text each ("link 1", "ptt 0", ...).
class RecordingControl : public BridgeControl {
 public:
  runtime::Task<bool> account_check(std::optional<std::uint64_t> id) override {
    co_return id && *id == dbid;
  }
  // Returns a copy made under the mutex; a test that changes `shown` while the bridge runs must
  // hold the same mutex.
  BridgeSnapshot snapshot() override {
    std::lock_guard lock(mutex);
    return shown;
  }
  void set_game_link(bool on) override { note("link " + bit(on)); }
  void set_ptt(bool on) override { note("ptt " + bit(on)); }
  void mute_user(std::uint64_t id, bool on) override { note("mute " + std::to_string(id) + " " + bit(on)); }
  // An absent value is written as "-" and floats are cut to whole numbers: input "Mic", out 80.9
  // and no mic give "settings Mic 80 -".
  void apply_settings(BridgeSettings s) override {
    auto num = [](std::optional<float> v) { return v ? std::to_string(static_cast<int>(*v)) : std::string("-"); };
    note("settings " + s.input.value_or("-") + " " + num(s.out) + " " + num(s.mic));
  }
  void request_devices() override { note("devices"); }
  void set_mic_test(bool on) override { note("test " + bit(on)); }

  // Empties the record, so later waits see only the calls made after this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // The predicate runs with the mutex held, so it must not call take() or anything else that locks
  // it. It is tried at once on the calls already recorded; false means the limit passed without a
  // match.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return pred(calls); });
  }
  // Matches the whole text of one call, and leaves it in the record, so a second wait for the same
  // text succeeds at once unless take() came between.
  bool wait_call(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_for([&](const auto& all) { return std::find(all.begin(), all.end(), call) != all.end(); },
                    limit);
  }

  std::uint64_t dbid = 1001;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;
  BridgeSnapshot shown;

 private:
  static std::string bit(bool on) { return on ? "1" : "0"; }
  void note(std::string call) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex again.
    cv.notify_all();
  }
};

}  // namespace krvn::voice::test
