/*
 * Keeps at most one voice session running while its conditions hold, and decides after each
 * failure when to try again. A pump task moves control bytes into a shared inbox and the session
 * task leaves its result there too, so the supervisor loop has one place to look and one signal to
 * wait on. Each pass checks the game link, then the sign-in, then asks for credentials, and only
 * then starts a session. A check that fails sets a status and waits, and the control value that
 * ends a wait is carried into the next pass.
 */
#include "voice/net/supervisor.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "logging/logging.hpp"
#include "voice/net/net.hpp"

namespace krvn::voice {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kSupervisorTarget = "krvn_launcher_lib::voice";

// Control values and the session's end land here; waiting is on a wake-up signal that may be
// lost to a race without losing anything, since the inbox is checked after every wake.
struct Inbox {
  // Guards the queue, the closed flag and the session's end; wake is notified after the lock is
  // released.
  std::mutex mutex;
  std::deque<std::uint8_t> controls;
  bool closed = false;
  std::optional<SessionEnd> session_end;
  ChangeNotifier wake;

  std::optional<std::uint8_t> take_control() {
    std::lock_guard lock(mutex);
    if (!controls.empty()) {
      auto v = controls.front();
      controls.pop_front();
      return v;
    }
    // Reached with an empty queue only, so values sent before the channel closed are handed out
    // ahead of the Shutdown that closing stands for.
    if (closed) return static_cast<std::uint8_t>(VoiceControl::Shutdown);
    return std::nullopt;
  }
  // Empties the slot as it reads, so one session's end is not taken for the next one's.
  std::optional<SessionEnd> take_end() {
    std::lock_guard lock(mutex);
    return std::exchange(session_end, std::nullopt);
  }
};

// Shares ownership of the inbox because it can still be waiting in receive after a Shutdown value
// has ended the supervisor.
runtime::Task<void> pump(std::shared_ptr<ByteChannel> control, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto value = co_await control->receive();
    {
      std::lock_guard lock(inbox->mutex);
      if (value) {
        inbox->controls.push_back(*value);
      } else {
        inbox->closed = true;
      }
    }
    inbox->wake.notify();
    if (!value) co_return;
  }
}

// wait_control: the next control value, Shutdown once closed, nothing when `limit` ran out.
runtime::Task<std::optional<std::uint8_t>> wait_control(Inbox& inbox, std::optional<Ms> limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Set once, before the loop, so a wake that brings no control value does not lengthen the wait.
  timer.expires_at(limit ? std::chrono::steady_clock::now() + *limit
                         : std::chrono::steady_clock::time_point::max());
  for (;;) {
    if (auto v = inbox.take_control()) co_return v;
    auto op = (inbox.wake.changed() || wait_timer(timer));
    auto got = co_await std::move(op);
    // Looks once more after the timer, so a value that arrived just as the limit ran out is still
    // returned.
    if (got.index() == 1) co_return inbox.take_control();
  }
}

}  // namespace

Ms retry_delay(const VoiceTimings& t, std::size_t index) {
  // With the default five delays, index 0 gives 1 s, and index 7 is cut to 4, which gives 30 s.
  return t.retry_delays[std::min(index, t.retry_delays.size() - 1)];
}

runtime::Task<void> voice_supervisor(SupervisorHost& host, std::shared_ptr<ByteChannel> control,
                                     VoiceTimings t) {
  auto inbox = std::make_shared<Inbox>();
  runtime::spawn("voice_control_pump", [control, inbox]() { return pump(control, inbox); });
  std::size_t retry = 0;
  std::uint32_t rejects = 0;
  std::optional<std::uint8_t> pending;
  auto wait = [&](std::optional<Ms> limit) -> runtime::Task<void> {
    host.on_wait(limit);
    pending = co_await wait_control(*inbox, limit);
  };
  // Reads the delay before advancing: the first failure waits for entry 0, the second for entry 1.
  auto next_delay = [&] { return retry_delay(t, retry++); };
  bool stopping = false;

  for (;;) {
    // Cleared on reading, so a value acts once. LinkChanged and SignedOut need no branch here:
    // ending the wait is enough, since the checks below run again.
    const auto value = std::exchange(pending, std::nullopt);
    if (value == static_cast<std::uint8_t>(VoiceControl::Shutdown)) break;
    if (value == static_cast<std::uint8_t>(VoiceControl::SignedIn)) retry = 0, rejects = 0;

    if (!host.game_link()) {
      host.clear_connected();
      host.set_status(VoiceStatus::Idle);
      retry = 0;
      rejects = 0;
      co_await wait(std::nullopt);
      continue;
    }
    if (!co_await host.session_check()) {
      host.clear_connected();
      host.set_status(VoiceStatus::NoSession);
      co_await wait(std::nullopt);
      continue;
    }
    host.set_status(retry == 0 && rejects == 0 ? VoiceStatus::Connecting : VoiceStatus::Retrying);
    auto creds = co_await host.resolve_token();
    if (!creds) {
      using K = VoiceTokenError::Kind;
      switch (creds.error().kind) {
        case K::NotSignedIn:
          host.clear_connected();
          host.set_status(VoiceStatus::NoSession);
          co_await wait(std::nullopt);
          break;
        case K::NoGameProfile:
          KRVN_WARN(kSupervisorTarget, "voice: the account has no game profile yet");
          host.clear_connected();
          host.set_status(VoiceStatus::Unavailable);
          co_await wait(std::nullopt);
          break;
        case K::Disabled:
          KRVN_WARN(kSupervisorTarget, "voice: disabled on the server");
          host.clear_connected();
          host.set_status(VoiceStatus::Unavailable);
          co_await wait(t.disabled_wait);
          break;
        case K::RetryAfter:
          host.set_status(VoiceStatus::Retrying);
          // An answer of 7 waits 7 x 1000 ms by default. The server chose this delay, so the
          // back-off index does not move.
          co_await wait(t.retry_after_unit * creds.error().retry_after_s);
          break;
        case K::Other:
          KRVN_WARN(kSupervisorTarget, "voice: token request failed: {}", creds.error().text);
          host.set_status(VoiceStatus::Retrying);
          co_await wait(next_delay());
          break;
      }
      continue;
    }

    // One session; control values are taken as they come until it has ended by itself.
    auto cancel = std::make_shared<CancelSignal>();
    host.begin_session(cancel);
    runtime::spawn("voice_session", [&host, inbox, cancel, c = std::move(*creds)]() mutable
                                        -> runtime::Task<void> {
      auto run = host.run_session(std::move(c), cancel);
      SessionEnd end = co_await std::move(run);
      {
        std::lock_guard lock(inbox->mutex);
        inbox->session_end = std::move(end);
      }
      inbox->wake.notify();
    });
    std::optional<SessionEnd> end;
    while (!(end = inbox->take_end())) {
      if (auto v = inbox->take_control()) {
        switch (static_cast<VoiceControl>(*v)) {
          case VoiceControl::LinkChanged:
            // A LinkChanged that finds the link still up leaves the session alone.
            if (!host.game_link()) cancel->set();
            break;
          case VoiceControl::SignedIn:
            // Kept for the next pass, which resets both counters and connects with newly resolved
            // credentials.
            pending = *v;
            cancel->set();
            break;
          case VoiceControl::SignedOut:
            cancel->set();
            break;
          default:
            pending = static_cast<std::uint8_t>(VoiceControl::Shutdown);
            cancel->set();
            break;
        }
        continue;
      }
      co_await inbox->wake.changed();
    }
    host.end_session();

    switch (end->kind) {
      case SessionEnd::Kind::Closed:
        retry = 0;
        // A break here would leave only the switch, so the flag carries the decision out to the
        // loop.
        if (pending == static_cast<std::uint8_t>(VoiceControl::Shutdown)) stopping = true;
        else host.set_status(VoiceStatus::Idle);
        break;
      case SessionEnd::Kind::Lost:
        // Only a session that had synced clears the counters; one lost earlier moves on to the
        // next longer delay.
        if (end->synced) retry = 0, rejects = 0;
        // wait overwrites pending, so it is skipped when the session loop left a value there; that
        // value is handled at once.
        if (!pending) {
          host.set_status(VoiceStatus::Retrying);
          co_await wait(next_delay());
        }
        break;
      case SessionEnd::Kind::Rejected:
        ++rejects;
        KRVN_EVENT(logging::Level::Warn, kSupervisorTarget,
                   (std::vector<logging::LogField>{{"kind", std::string(reject_name(end->reject))},
                                                   {"rejects", std::to_string(rejects)}}),
                   "voice: rejected: {}", end->reason);
        // The first rejection goes straight round the loop for a new token, without a wait. From
        // the second on, each one shows Unavailable and waits reject_wait, until a sign-in, a
        // missing game link or the loss of a synced session resets the count.
        if (rejects >= 2) {
          host.clear_connected();
          host.set_status(VoiceStatus::Unavailable);
          if (!pending) co_await wait(t.reject_wait);
        }
        break;
    }
    if (stopping) break;
  }
  host.clear_connected();
}

}  // namespace krvn::voice
