/*
 * Runs the real voice_supervisor coroutine against a scripted host and checks which statuses,
 * waits and sessions result. A test queues token answers and session ends in FakeHost, starts the
 * supervisor through Running, and blocks in wait_for until the recorded state fits. The supervisor
 * runs on the runtime's strand while the test reads from its own thread, so the records are shared
 * under the host's mutex. Control values sent through the channel are the test's other means of
 * steering. Scripts must be filled before start.
 */
#include "voice/net/supervisor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "logging/log_capture.hpp"

namespace krvn::voice {
namespace {

using namespace std::chrono_literals;
using Token = std::expected<VoiceCredentials, VoiceTokenError>;

// Scripted answers; every wait and status is recorded.
class FakeHost : public SupervisorHost {
 public:
  bool game_link() const override { return link.load(); }
  runtime::Task<bool> session_check() override { co_return signed_in.load(); }
  runtime::Task<Token> resolve_token() override {
    std::lock_guard lock(mutex);
    ++token_requests;
    // With the script used up each request succeeds, so a test that queues only failures ends in a
    // running session.
    if (tokens.empty()) co_return VoiceCredentials{"h", 1, "u", "p", std::nullopt};
    Token t = tokens.front();
    tokens.pop_front();
    co_return t;
  }
  void set_status(VoiceStatus s) override { note([&] { statuses.push_back(s); }); }
  void clear_connected() override {}
  void begin_session(std::shared_ptr<CancelSignal> c) override {
    note([&] {
      cancel = c;
      running = true;
    });
  }
  runtime::Task<SessionEnd> run_session(VoiceCredentials, std::shared_ptr<CancelSignal> c) override {
    std::optional<SessionEnd> scripted;
    {
      // The lock ends with this block, before any co_await. Held across the suspension, it would
      // keep the test thread out and might be released on another thread.
      std::lock_guard lock(mutex);
      if (!ends.empty()) {
        scripted = ends.front();
        ends.pop_front();
      }
    }
    if (scripted) co_return *scripted;
    // Without a scripted end the session lasts until its signal is set, which lets a test find it
    // running for as long as it needs.
    co_await c->wait();  // runs until cancelled
    co_return SessionEnd{};
  }
  void end_session() override { note([&] { running = false; ++sessions_ended; }); }
  void on_wait(std::optional<Ms> limit) override { note([&] { waits.push_back(limit); }); }

  // The predicate runs with the mutex held, so it may read the records directly but must not lock
  // the mutex itself. The result is false if the limit passes first.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }

  std::atomic<bool> link{true}, signed_in{true};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Token> tokens;
  std::deque<SessionEnd> ends;
  std::vector<VoiceStatus> statuses;
  std::vector<std::optional<Ms>> waits;
  std::shared_ptr<CancelSignal> cancel;
  bool running = false;
  int token_requests = 0, sessions_ended = 0;

 private:
  template <class F>
  void note(F f) {
    {
      // The lock is released before notify_all, so a woken test thread does not run straight into
      // a mutex still held here.
      std::lock_guard lock(mutex);
      f();
    }
    cv.notify_all();
  }
};

// Delays cut to milliseconds but kept distinct, so a recorded wait tells which rule produced it.
// With retry_after_unit at 1ms, a token error asking for 7 waits 7ms.
VoiceTimings timings() {
  VoiceTimings t;
  t.retry_delays = {1ms, 2ms, 5ms, 10ms, 30ms};
  t.reject_wait = 60ms;
  t.disabled_wait = 300ms;
  t.retry_after_unit = 1ms;
  return t;
}

struct Running {
  FakeHost host;
  std::shared_ptr<ByteChannel> control = std::make_shared<ByteChannel>();
  std::future<void> done;
  void start() {
    done = asio::co_spawn(runtime::strand(), voice_supervisor(host, control, timings()),
                          asio::use_future);
  }
  void send(VoiceControl v) { control->send(static_cast<std::uint8_t>(v)); }
  // This body runs before the members are destroyed, so the supervisor gets up to five seconds to
  // finish while the host it uses still exists. A future from use_future does not wait in its own
  // destructor, hence the explicit wait; it is invalid if start was never called.
  ~Running() {
    send(VoiceControl::Shutdown);
    if (done.valid()) done.wait_for(5s);
  }
};

VoiceTokenError other() { return {VoiceTokenError::Kind::Other, 0, "boom"}; }

TEST(Supervisor, TokenFailuresBackOffOneTwoFiveTenThirtyThirty) {
  logging::CaptureForTest log("info");
  Running r;
  // Six failures against five delays: the sixth wait repeats the last, 30ms. The seventh request
  // finds the queue empty and gets credentials, which starts the session awaited below.
  for (int i = 0; i < 6; ++i) r.host.tokens.push_back(std::unexpected(other()));
  r.start();
  ASSERT_TRUE(r.host.wait_for([&] { return r.host.running; }));
  // Declared after r, so it is released before r's destructor waits for the supervisor, which
  // needs this mutex to finish.
  std::lock_guard lock(r.host.mutex);
  const std::vector<std::optional<Ms>> want = {1ms, 2ms, 5ms, 10ms, 30ms, 30ms};
  EXPECT_EQ(r.host.waits, want);
  EXPECT_EQ(r.host.statuses.front(), VoiceStatus::Connecting);
  EXPECT_EQ(r.host.statuses[1], VoiceStatus::Retrying);
  EXPECT_TRUE(log.contains("voice: token request failed: boom"));
}

TEST(Supervisor, SecondRejectInARowIsUnavailableAndWaits) {
  Running r;
  const SessionEnd reject{SessionEnd::Kind::Rejected, RejectKind::WrongUserPw, "no", false};
  r.host.ends = {reject, reject};
  r.start();
  // Waiting for both conditions matters: the second session is counted before the wait that
  // follows it is recorded. The count stays at 2, as the third session has no scripted end.
  ASSERT_TRUE(r.host.wait_for([&] { return r.host.sessions_ended == 2 && !r.host.waits.empty(); }));
  std::lock_guard lock(r.host.mutex);
  // The first recorded wait is already the long one, so the first reject led to a new attempt
  // without any wait.
  EXPECT_EQ(r.host.waits.front(), std::optional<Ms>(60ms));
  // Connecting, then at once a new attempt as Retrying, then Unavailable.
  ASSERT_GE(r.host.statuses.size(), 3u);
  EXPECT_EQ(r.host.statuses[0], VoiceStatus::Connecting);
  EXPECT_EQ(r.host.statuses[1], VoiceStatus::Retrying);
  EXPECT_EQ(r.host.statuses[2], VoiceStatus::Unavailable);
}

TEST(Supervisor, LostSessionsRetryBySyncedFlag) {
  Running r;
  r.host.ends = {SessionEnd{SessionEnd::Kind::Lost, {}, "x", false},
                 SessionEnd{SessionEnd::Kind::Lost, {}, "x", false},
                 SessionEnd{SessionEnd::Kind::Lost, {}, "x", true}};
  r.start();
  ASSERT_TRUE(r.host.wait_for([&] { return r.host.waits.size() >= 3; }));
  std::lock_guard lock(r.host.mutex);
  // Unsynced losses walk the delays; a synced one starts over at the first.
  EXPECT_EQ(r.host.waits[0], std::optional<Ms>(1ms));
  EXPECT_EQ(r.host.waits[1], std::optional<Ms>(2ms));
  EXPECT_EQ(r.host.waits[2], std::optional<Ms>(1ms));
}

TEST(Supervisor, TokenErrorsByKind) {
  struct Case {
    VoiceTokenError error;
    VoiceStatus status;
    std::optional<Ms> wait;
  };
  // An empty wait has no time limit: only a control value can end it. The other two are bounded,
  // by disabled_wait and by the delay named in the error.
  const Case cases[] = {
      {{VoiceTokenError::Kind::NotSignedIn, 0, ""}, VoiceStatus::NoSession, std::nullopt},
      {{VoiceTokenError::Kind::NoGameProfile, 0, ""}, VoiceStatus::Unavailable, std::nullopt},
      {{VoiceTokenError::Kind::Disabled, 0, ""}, VoiceStatus::Unavailable, 300ms},
      {{VoiceTokenError::Kind::RetryAfter, 7, ""}, VoiceStatus::Retrying, 7ms},
  };
  for (const auto& c : cases) {
    Running r;
    r.host.tokens = {std::unexpected(c.error)};
    r.start();
    ASSERT_TRUE(r.host.wait_for([&] { return !r.host.waits.empty(); }));
    std::lock_guard lock(r.host.mutex);
    EXPECT_EQ(r.host.waits.front(), c.wait);
    EXPECT_EQ(r.host.statuses.back(), c.status);
  }
}

TEST(Supervisor, ControlValuesSteerTheSession) {
  Running r;
  r.host.link = false;
  r.start();
  ASSERT_TRUE(r.host.wait_for([&] { return !r.host.statuses.empty(); }));
  EXPECT_EQ(r.host.statuses.back(), VoiceStatus::Idle);
  EXPECT_EQ(r.host.token_requests, 0);

  r.host.link = true;
  // The flag is changed before the value is sent; the other way round, the supervisor could wake
  // and still see the old link.
  r.send(VoiceControl::LinkChanged);
  ASSERT_TRUE(r.host.wait_for([&] { return r.host.running; }));
  // Link still on: nothing happens.
  r.send(VoiceControl::LinkChanged);
  // That nothing happens cannot be awaited, so a wrong cancel is given 20ms to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(r.host.cancel->is_set());

  // Sign-out ends the session; with no player the status is NoSession.
  r.host.signed_in = false;
  r.send(VoiceControl::SignedOut);
  ASSERT_TRUE(r.host.wait_for([&] {
    return !r.host.running && !r.host.statuses.empty() && r.host.statuses.back() == VoiceStatus::NoSession;
  }));

  // Shutdown during a wait stops at once.
  r.send(VoiceControl::Shutdown);
  ASSERT_EQ(r.done.wait_for(2s), std::future_status::ready);
}

TEST(Supervisor, ShutdownDuringASessionCancelsItAndStops) {
  Running r;
  r.start();
  ASSERT_TRUE(r.host.wait_for([&] { return r.host.running; }));
  r.send(VoiceControl::Shutdown);
  ASSERT_EQ(r.done.wait_for(2s), std::future_status::ready);
  // Once done is ready the coroutine has returned, so the records can be read without the lock.
  EXPECT_TRUE(r.host.cancel->is_set());
  EXPECT_EQ(r.host.sessions_ended, 1);
}

}  // namespace
}  // namespace krvn::voice
