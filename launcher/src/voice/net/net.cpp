/*
 * Runs one voice session against a server, from name lookup, TCP connect and TLS handshake through
 * login to an orderly close. A reader, a writer and several timers run as separate coroutines on
 * one strand and turn what happens into events on a bounded channel. One session loop takes those
 * events in order, updates the shared state under its mutex and calls the listener with the lock
 * released. Outgoing messages travel the other way through a queue that the writer drains. Once
 * the link is up, every ending passes through the same shutdown step, which reports silence and
 * disconnection, lets the queue drain for a limited time and then closes the socket.
 */
#include "voice/net/net.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "common/platform.hpp"
#include "logging/logging.hpp"
#include "voice/net/channels.hpp"
#include "voice/net/proto.hpp"

namespace krvn::voice {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<logging::LogField>;
// Log target used by every log call of the session.
constexpr std::string_view kNetTarget = "krvn_launcher_lib::voice::net";

// Indexed by the numeric value of RejectKind, so the order must match the enum: value 3 gives
// "wrong_user_pw". The bound 9 in reject_kind belongs to these ten entries and has to change
// together with them.
constexpr std::string_view kRejectNames[] = {
    "none",          "wrong_version", "invalid_username",   "wrong_user_pw",     "wrong_server_pw",
    "username_in_use", "server_full", "no_certificate", "authenticator_fail", "no_new_connections"};

// Everything the session loop reacts to arrives as one event on one channel, so a frame is never
// lost to a race between sources.
struct Event {
  // `frame` is filled for Frame alone; `text` carries the reason for ReadEnd and WriterEnd. The
  // other kinds carry nothing but the kind.
  enum class Kind : std::uint8_t { Frame, ReadEnd, WriterEnd, Ping, Tick, Login, Cancel } kind{};
  std::optional<Frame> frame;
  std::string text;
};
using EventChannel = asio::experimental::concurrent_channel<void(asio::error_code, Event)>;

// The TLS stream and what its reader, writer and timers share. They run on one strand, so a read
// and a write may be in flight together; a read is never cancelled, the socket is shut down.
struct Link {
  // Each coroutine spawned for the session holds a shared_ptr to the Link, so the stream and the
  // channels stay alive until the last of them returns, even after the session itself is done.
  asio::strand<runtime::Executor> strand;
  std::unique_ptr<TlsStream> stream;
  std::shared_ptr<OutgoingChannel> outgoing;
  // Holds up to 64 events. When it is full, post suspends its caller, so a busy session loop slows
  // the reader down instead of letting frames pile up in memory.
  EventChannel events;
  CancelSignal stopped;  // set when the session ends: the timers stop
  // The tick has work only while a speaker is heard or a ping waits for its answer; without
  // either its timer sleeps until the session loop wakes it.
  std::atomic<bool> ticks_wanted{false};
  // Notified by want_ticks when ticks_wanted goes from false to true.
  ChangeNotifier tick_wake;

  // `s` must be the strand the TLS socket was created on, because the loops that touch the stream
  // are spawned on it. Session passes its strand_ for both.
  Link(asio::strand<runtime::Executor> s, std::unique_ptr<TlsStream> tls)
      : strand(s),
        stream(std::move(tls)),
        outgoing(std::make_shared<OutgoingChannel>(runtime::executor(), kOutgoingCapacity)),
        events(runtime::executor(), 64) {}

  // Gives false when the event could not be delivered, which the callers that check it take as the
  // end of the session. It may suspend while the channel is full.
  runtime::Task<bool> post(Event::Kind kind, std::optional<Frame> frame = {}, std::string text = {}) {
    Event ev{kind, std::move(frame), std::move(text)};
    auto got = co_await events.async_send(asio::error_code{}, std::move(ev), kTuple);
    co_return !std::get<0>(got);
  }
};

// Turns the byte stream into Frame events. One read may hold several frames or only part of one,
// so the buffer outlives the single read and the inner loop takes out every complete frame before
// reading again.
runtime::Task<void> read_loop(std::shared_ptr<Link> link) {
  FrameBuffer buffer;
  std::string end;
  for (;;) {
    auto room = buffer.prepare(8192);
    auto got1_ = co_await link->stream->async_read_some(asio::buffer(room.data(), room.size()),
                                                          kTuple);
    auto& ec = std::get<0>(got1_);
    auto& n = std::get<1>(got1_);
    // Committed before `ec` is looked at: bytes that arrive together with an error are still
    // decoded, so a last message such as a Reject reaches the session before ReadEnd does.
    buffer.commit(n);
    bool failed = false;
    for (;;) {
      auto frame = buffer.decode_frame();
      // Three results are possible: an error means the stream can't be parsed any further and ends
      // the reading, an empty optional means more bytes are needed, and a value is a whole frame.
      if (!frame) {
        end = "read: " + frame.error();
        failed = true;
        break;
      }
      if (!*frame) break;
      if (!co_await link->post(Event::Kind::Frame, std::move(**frame))) co_return;  // session gone
    }
    if (failed) break;
    if (ec) {
      // A peer that drops TCP without the TLS close shows up as stream_truncated and is treated
      // like a plain end of stream. Bytes left in the buffer mean that a frame was cut off, which
      // gets its own message.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        end = buffer.buffered() > 0 ? "read: bytes remaining on stream"
                                    : "connection closed by the server";
      } else {
        end = "read: " + ec.message();
      }
      break;
    }
  }
  (void)co_await link->post(Event::Kind::ReadEnd, std::nullopt, end);
}

// Put behind the last element at the end of a session: the writer has written everything
// before it and sends the TLS close. No message of the protocol has this type.
constexpr std::uint16_t kEndOfQueue = 0xFFFF;

// The only place that writes frames to the stream. It sends one item at a time and waits for each
// write, since a TLS stream must not have two writes in flight. On every way out it closes the
// queue and posts WriterEnd, which finish waits for.
runtime::Task<void> write_loop(std::shared_ptr<Link> link) {
  // Declared outside the loop because async_write only refers to these bytes: they must stay
  // unchanged until the write has completed.
  Bytes wire;
  std::string error;
  for (;;) {
    auto got3_ = co_await link->outgoing->async_receive(kTuple);
    auto& ec = std::get<0>(got3_);
    auto& item = std::get<1>(got3_);
    if (ec) break;  // every sender is gone
    // The marker travels through the same queue as the messages, so everything queued before it
    // has been written by now.
    if (item.type == kEndOfQueue) {
      // The peer's answer to the close is read by the reader; a failure changes nothing now.
      auto done = co_await link->stream->async_shutdown(kTuple);
      (void)done;
      break;
    }
    wire.clear();
    encode_frame(wire, item.type, item.body);
    auto got4_ = co_await asio::async_write(*link->stream, asio::buffer(wire), kTuple);
    auto& wec = std::get<0>(got4_);
    auto& n = std::get<1>(got4_);
    (void)n;
    // A partly written frame can't be resumed, so the first write error ends the writer, and its
    // text becomes the reason the session reports.
    if (wec) {
      error = "write: " + wec.message();
      break;
    }
  }
  // Later sends fail from here on.
  link->outgoing->close();
  (void)co_await link->post(Event::Kind::WriterEnd, std::nullopt, error);
}

// Runs on the link's strand, where the reader and the writer use the stream: a close from
// anywhere else could run beside a read that is just starting.
runtime::Task<void> close_link(std::shared_ptr<Link> link) {
  // Errors are ignored because the peer may already have closed the connection. Shutting the
  // socket down is what makes a read still in flight complete.
  asio::error_code ignored;
  link->stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  link->stream->lowest_layer().close(ignored);
  co_return;
}

// Posts `kind` at `first` and then every `period` (none: once), until the session ends. Late
// ticks are delivered one after another. With `wanted`, the ticks of the same grid are posted
// only while it holds; between them the loop waits for `wake`.
runtime::Task<void> timer_loop(std::shared_ptr<Link> link, Event::Kind kind, Clock::time_point first,
                               std::optional<Clock::duration> period,
                               const std::atomic<bool>* wanted = nullptr, ChangeNotifier* wake = nullptr) {
  // Bound to the executor the coroutine runs on, which is the link's strand.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto at = first;
  for (;;) {
    // Checked once before each wait. If `wanted` turns false while the timer is already running,
    // that one tick is still posted, so a Tick handler has to cope with having nothing to do.
    if (wanted && period && !wanted->load(std::memory_order_acquire)) {
      auto idle = (wake->changed() || link->stopped.wait());
      auto woke = co_await std::move(idle);
      if (woke.index() == 1 || !std::get<0>(woke) || link->stopped.is_set()) co_return;
      // Back on the grid: the first tick not yet past.
      const auto now = Clock::now();
      // Rounds the gap up to whole periods. With `at` at 0 ms, a period of 100 ms and now at 250
      // ms, the division gives 3 and `at` becomes 300 ms. At exactly 200 ms it gives 2, so a tick
      // due right now is kept; the subtracted single clock unit does that.
      if (at < now) at += (now - at + *period - Clock::duration(1)) / *period * *period;
      continue;
    }
    timer.expires_at(at);
    auto op = (wait_timer(timer) || link->stopped.wait());
    auto fired = co_await std::move(op);
    if (fired.index() == 1 || link->stopped.is_set()) co_return;
    if (!co_await link->post(kind)) co_return;
    if (!period) co_return;
    // Advances from the planned time and not from now, so delays don't add up. If the loop fell
    // behind, the next `at` is already past and its timer fires at once.
    at += *period;
  }
}

// Turns the outside cancel signal into an event. It waits for `stopped` as well, since otherwise a
// session that ends by itself would leave this coroutine holding the link until someone cancels.
runtime::Task<void> cancel_watch(std::shared_ptr<Link> link, std::shared_ptr<CancelSignal> cancel) {
  auto op = (cancel->wait() || link->stopped.wait());
  auto fired = co_await std::move(op);
  if (fired.index() == 0) (void)co_await link->post(Event::Kind::Cancel);
}

// The state of one connection attempt. Its members other than state_ are used by the session's own
// coroutine alone and so need no lock; state_.data is read and written under state_.mutex. It
// keeps plain references to the state and the listener, which must outlive run().
class Session {
 public:
  Session(VoiceCredentials creds, SessionState& state, NetEvents& events,
          std::shared_ptr<CancelSignal> cancel, ConnectionOptions options)
      : creds_(std::move(creds)),
        state_(state),
        events_(events),
        cancel_(std::move(cancel)),
        options_(std::move(options)) {}

  runtime::Task<SessionEnd> run();

 private:
  const VoiceTimings& t() const { return options_.timings; }
  runtime::Task<std::expected<std::unique_ptr<TlsStream>, std::string>> connect();
  // A send that waits for room but not past the cancel signal or the ping deadline.
  runtime::Task<std::optional<SessionEnd>> send_waiting(Outgoing item);
  std::optional<SessionEnd> ping_overdue();
  std::optional<SessionEnd> handle(const Frame& frame);
  // Ticks run while `heard` (someone is heard) or a ping is unanswered.
  void want_ticks(bool heard);
  void handle_voice(const Bytes& body);
  void on_ping_answer(const pb::Ping& ping);
  pb::Ping periodic_ping();
  // Builds a Lost ending that records whether ServerSync had arrived by then.
  SessionEnd lost(std::string reason) const { return {SessionEnd::Kind::Lost, {}, std::move(reason), synced_}; }
  runtime::Task<SessionEnd> finish(SessionEnd end, std::shared_ptr<Link> link);

  VoiceCredentials creds_;
  SessionState& state_;
  NetEvents& events_;
  std::shared_ptr<CancelSignal> cancel_;
  ConnectionOptions options_;

  // Set by ServerSync. Until then user and channel messages fill the state silently, and the login
  // timer may still end the session.
  bool synced_ = false;
  // Smoothed round trip in milliseconds, empty until the first answer so that this one sets the
  // average directly instead of being blended with zero.
  std::optional<float> rtt_avg_;
  float rtt_var_ = 0.0f;
  // Time of the oldest ping without an answer, empty when none is open. Later pings don't move it,
  // so the timeout counts from the first one left unanswered.
  std::optional<Clock::time_point> ping_sent_at_;
  // Counts every frame received, including voice and those that fail to decode, and is reported to
  // the server in the periodic ping.
  std::uint32_t frames_received_ = 0;
  OutgoingSender sender_;
  // Tells finish that WriterEnd has already been taken from the channel; waiting for it again
  // would only use up the time limit.
  bool writer_ended_ = false;
  std::shared_ptr<Link> link_;
  // The socket's reader and writer run here.
  asio::strand<runtime::Executor> strand_ = asio::make_strand(runtime::io());
};

// Yields a finished TLS stream or the reason as text. TCP and TLS each get a time limit of their
// own from the same timer, and the loser of each race is cancelled by the || operator.
runtime::Task<std::expected<std::unique_ptr<TlsStream>, std::string>> Session::connect() {
  using R = std::expected<std::unique_ptr<TlsStream>, std::string>;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex);
  limit.expires_after(t().connect_timeout);
  // The lookup and the connect share the connect limit, and both end with a cancel.
  auto connect_tcp = [&]() -> runtime::Task<std::expected<asio::ip::tcp::socket, std::string>> {
    auto lookup = net::look_up(options_.lookup, creds_.host, creds_.port);
    auto results = co_await std::move(lookup);
    if (!results) co_return std::unexpected("connect: " + results.error());
    // Created on the strand so that its completions, and later those of the TLS stream around it,
    // run there.
    asio::ip::tcp::socket socket(strand_);
    auto got7_ = co_await asio::async_connect(socket, *results, kTuple);
    auto& cec = std::get<0>(got7_);
    auto& ep = std::get<1>(got7_);
    (void)ep;
    if (cec) co_return std::unexpected("connect: " + cec.message());
    co_return std::move(socket);
  };
  auto op1_ = (connect_tcp() || wait_timer(limit));
  auto tcp = co_await std::move(op1_);
  if (tcp.index() == 1) co_return R(std::unexpect, "connect timeout");
  auto socket = std::move(std::get<0>(tcp));
  if (!socket) co_return R(std::unexpect, socket.error());
  asio::error_code ignored;
  // Switches off the delay that gathers small packets, as voice frames are small and must leave at
  // once. A failure here costs only latency, so the connection goes on.
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);

  // Starts the timer afresh, so time spent on lookup and connect is not taken from the handshake.
  limit.expires_after(t().tls_timeout);
  auto op2_ = (connect_tls(std::move(*socket), creds_.host, creds_.pin, options_.tls) ||
                       wait_timer(limit));
  auto tls = co_await std::move(op2_);
  if (tls.index() == 1) co_return R(std::unexpect, "tls timeout");
  auto stream = std::move(std::get<0>(tls));
  if (!stream) co_return R(std::unexpect, "tls: " + stream.error());
  co_return std::move(*stream);
}

runtime::Task<SessionEnd> Session::run() {
  KRVN_EVENT(logging::Level::Info, kNetTarget,
             (Fields{{"host", creds_.host},
                     {"port", std::to_string(creds_.port)},
                     {"user", creds_.username},
                     {"pinned", creds_.pin ? "true" : "false"}}),
             "voice: connecting");
  auto op3_ = (cancel_->wait() || connect());
  auto connected = co_await std::move(op3_);
  // This return and the failure below come before the link exists. They skip finish, so the
  // listener gets no disconnected() for a session that never had a link.
  if (connected.index() == 0) co_return SessionEnd{};  // Closed, silently
  auto stream = std::move(std::get<1>(connected));
  if (!stream) {
    KRVN_EVENT(logging::Level::Warn, kNetTarget, (Fields{{"synced", "false"}}),
               "voice: connection lost: {}", stream.error());
    co_return SessionEnd{SessionEnd::Kind::Lost, {}, stream.error(), false};
  }

  auto link = std::make_shared<Link>(strand_, std::move(*stream));
  // Must be set before the first send_waiting, which sends through it.
  sender_ = OutgoingSender(link->outgoing);
  asio::co_spawn(link->strand, write_loop(link), asio::detached);
  asio::co_spawn(link->strand, read_loop(link), asio::detached);

  auto ex = co_await asio::this_coro::executor;
  std::optional<SessionEnd> end;
  pb::Version version{.version_v1 = 0x00010400,
                      .release = "KRVN Launcher 0.1.25",
                      .os = std::string(common::kOsName)};
  Outgoing hello{static_cast<std::uint16_t>(MsgType::Version), pb::encode(version)};
  // Queued first so that Version precedes Authenticate on the wire. No ping is open yet, so only
  // the cancel signal can cut this wait short.
  end = co_await send_waiting(std::move(hello));
  if (!end) {
    pb::Authenticate auth{.username = creds_.username, .password = creds_.password, .opus = true};
    Outgoing login{static_cast<std::uint16_t>(MsgType::Authenticate), pb::encode(auth)};
    end = co_await send_waiting(std::move(login));
  }

  // Common origin of the timers, taken after the login message is queued. If a send above already
  // set `end`, the timers still start, the loop is skipped and finish stops them.
  const auto start = Clock::now();
  asio::co_spawn(link->strand, cancel_watch(link, cancel_), asio::detached);
  asio::co_spawn(link->strand, timer_loop(link, Event::Kind::Ping, start + t().ping_interval, t().ping_interval), asio::detached);
  // Until this is set want_ticks does nothing; from here on it can wake the tick timer.
  link_ = link;
  asio::co_spawn(link->strand,
                 timer_loop(link, Event::Kind::Tick, start, t().tick, &link->ticks_wanted, &link->tick_wake),
                 asio::detached);
  asio::co_spawn(link->strand, timer_loop(link, Event::Kind::Login, start + t().login_timeout, std::nullopt), asio::detached);
  // The single consumer of events while the session runs. State changes and listener calls
  // therefore happen in arrival order, and the first handler that sets `end` stops the loop.
  while (!end) {
    auto got = co_await link->events.async_receive(kTuple);
    if (std::get<0>(got)) {
      end = lost("writer stopped");
      break;
    }
    Event& ev = std::get<1>(got);
    switch (ev.kind) {
      // A default SessionEnd has the kind Closed, an ending that was asked for and not a failure.
      case Event::Kind::Cancel:
        end = SessionEnd{};
        break;
      case Event::Kind::Frame:
        ++frames_received_;
        end = handle(*ev.frame);
        break;
      case Event::Kind::ReadEnd:
        end = lost(ev.text);
        break;
      case Event::Kind::WriterEnd:
        writer_ended_ = true;
        end = lost(ev.text.empty() ? "writer stopped" : ev.text);
        break;
      case Event::Kind::Ping: {
        if ((end = ping_overdue())) break;
        // Suppose pings go out every 10 s and the timeout is 25 s. If the one at 10 s gets no
        // answer, those at 20 s and 30 s leave the time alone, and the session ends soon after 35
        // s.
        if (!ping_sent_at_) ping_sent_at_ = Clock::now();
        want_ticks(true);
        Outgoing ping{static_cast<std::uint16_t>(MsgType::Ping), pb::encode(periodic_ping())};
        end = co_await send_waiting(std::move(ping));
        break;
      }
      case Event::Kind::Tick: {
        if ((end = ping_overdue())) break;
        // Collected under the lock and reported after it, so a listener that reads the state from
        // speaking() doesn't meet a mutex this loop still holds.
        std::vector<std::uint32_t> silent;
        bool anyone = false;
        {
          std::lock_guard lock(state_.mutex);
          auto& heard = state_.data.heard;
          const auto now = Clock::now();
          for (auto it = heard.begin(); it != heard.end();) {
            // Catches speakers whose closing packet never came. With a silence limit of 250 ms and
            // ticks every 100 ms, someone last heard at 10 ms is dropped by the tick at 300 ms,
            // when 290 ms have passed.
            if (now - it->second > t().silence) {
              silent.push_back(it->first);
              it = heard.erase(it);
            } else {
              ++it;
            }
          }
          anyone = !heard.empty();
        }
        // Lets the timer sleep again once nobody is heard, unless a ping is still open.
        want_ticks(anyone);
        for (auto s : silent) events_.speaking(s, false);
        break;
      }
      case Event::Kind::Login:
        // The login timer fires once and is not cancelled by a successful login; after ServerSync
        // it has no effect.
        if (!synced_) end = lost("login timeout");
        break;
    }
  }
  co_return co_await finish(std::move(*end), link);
}

// While this waits, the session loop takes no events, so neither a Cancel event nor a Tick would
// be seen. That is why the cancel signal and the ping deadline are raced here directly.
runtime::Task<std::optional<SessionEnd>> Session::send_waiting(Outgoing item) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  // time_point::max() stands for no deadline while no ping is open.
  deadline.expires_at(ping_sent_at_ ? *ping_sent_at_ + t().ping_timeout
                                    : Clock::time_point::max());
  auto op5_ = (sender_.send(std::move(item)) || cancel_->wait() || wait_timer(deadline));
  auto done = co_await std::move(op5_);
  if (done.index() == 1) co_return SessionEnd{};
  if (done.index() == 2) co_return lost("ping timeout");
  co_return std::nullopt;  // queued, or dropped because the writer is gone
}

void Session::want_ticks(bool heard) {
  if (!link_) return;
  const bool wanted = heard || ping_sent_at_.has_value();
  // The exchange finds the change from false to true, the only one that needs a wake. The timer
  // notices the opposite change by itself before its next wait.
  if (link_->ticks_wanted.exchange(wanted, std::memory_order_acq_rel) != wanted && wanted) {
    link_->tick_wake.notify();
  }
}

std::optional<SessionEnd> Session::ping_overdue() {
  // Uses the steady clock, so setting the system time can't trigger or delay the timeout.
  if (ping_sent_at_ && Clock::now() - *ping_sent_at_ > t().ping_timeout) return lost("ping timeout");
  return std::nullopt;
}

pb::Ping Session::periodic_ping() {
  pb::Ping ping;
  ping.timestamp = ping_timestamp();
  ping.tcp_packets = frames_received_;
  ping.tcp_ping_avg = rtt_avg_;
  ping.tcp_ping_var = rtt_var_;
  return ping;
}

// Any answer with a timestamp closes the open ping. The timestamp is expected to be our own,
// echoed back, which is why no table of sent pings is kept.
void Session::on_ping_answer(const pb::Ping& ping) {
  if (!ping.timestamp) return;
  const std::uint64_t now = ping_timestamp();
  // Both values are wall clock times, which can be set back in between; the subtraction is
  // unsigned, so without this check such a step would give a huge round trip.
  const float rtt = now > *ping.timestamp ? static_cast<float>(now - *ping.timestamp) : 0.0f;
  rtt_avg_ = rtt_avg_ ? *rtt_avg_ + 0.3f * (rtt - *rtt_avg_) : rtt;
  // Runs after the average is updated and uses the new value. With an average of 100, a variance
  // of 0 and a round trip of 200, the average becomes 130 and the variance 0.3 * 70 * 70 = 1470.
  rtt_var_ = 0.7f * rtt_var_ + 0.3f * (rtt - *rtt_avg_) * (rtt - *rtt_avg_);
  ping_sent_at_.reset();
  // The next tick finds out whether anyone is still heard and stops the ticks if not.
}

// Passes a voice packet on and keeps the table of who is heard. Packets in another codec or
// malformed ones are dropped without ending the session.
void Session::handle_voice(const Bytes& body) {
  auto decoded = decode_voice_packet(body);
  if (decoded.kind == VoiceDecode::Kind::OtherCodec) {
    KRVN_TRACE(kNetTarget, "voice: ignoring codec {}", decoded.codec);
    return;
  }
  if (decoded.kind == VoiceDecode::Kind::Malformed) {
    KRVN_DEBUG(kNetTarget, "voice: malformed voice packet");
    return;
  }
  auto& packet = decoded.packet;
  bool was_heard = false;
  {
    std::lock_guard lock(state_.mutex);
    auto& heard = state_.data.heard;
    was_heard = heard.contains(packet.session);
    // The closing packet removes the speaker at once, so the silence check in Tick won't report
    // the same end a second time.
    if (packet.last) {
      heard.erase(packet.session);
    } else {
      heard[packet.session] = Clock::now();
    }
  }
  // Copied out because the packet is moved into voice_frame below.
  const std::uint32_t session = packet.session;
  const bool last = packet.last;
  if (!last) want_ticks(true);
  events_.voice_frame(std::move(packet));
  // A stream made of a single closing packet gives both calls, true and then false, so the
  // listener sees them in pairs.
  if (!was_heard) events_.speaking(session, true);
  if (last) events_.speaking(session, false);
}

// Applies one control message to the state and returns a value only if the session must end. A
// message that can't be decoded is logged and skipped. It is no coroutine and can't wait for room
// in the queue.
std::optional<SessionEnd> Session::handle(const Frame& frame) {
  auto decoded = pb::decode_control_message(frame.type, frame.body);
  if (!decoded) {
    KRVN_DEBUG(kNetTarget, "voice: bad message type {}: {}", frame.type, decoded.error());
    return std::nullopt;
  }
  auto& d = state_.data;
  return std::visit(
      [&](auto& m) -> std::optional<SessionEnd> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, pb::Raw>) {
          handle_voice(m.body);
        } else if constexpr (std::is_same_v<M, pb::Version>) {
          KRVN_EVENT(logging::Level::Info, kNetTarget,
                     (Fields{{"version", version_text(m.version_v2, m.version_v1).value_or("")},
                             {"release", m.release.value_or("")},
                             {"os", m.os.value_or("")}}),
                     "voice: server version");
        } else if constexpr (std::is_same_v<M, pb::Ping>) {
          on_ping_answer(m);
        } else if constexpr (std::is_same_v<M, pb::Reject>) {
          return SessionEnd{SessionEnd::Kind::Rejected, reject_kind(m.type), m.reason.value_or(""),
                            synced_};
        } else if constexpr (std::is_same_v<M, pb::ServerSync>) {
          std::string user, channel;
          {
            std::lock_guard lock(state_.mutex);
            d.own_session = m.session;
            // An absent limit leaves the known one untouched, while a limit of 0 clears it.
            // ServerConfig below follows the same rule.
            if (m.max_bandwidth) d.max_bandwidth = *m.max_bandwidth ? m.max_bandwidth : std::nullopt;
            if (m.session) {
              if (auto it = d.users.find(*m.session); it != d.users.end()) {
                user = it->second.name;
                if (auto c = d.channels.find(it->second.channel); c != d.channels.end()) channel = c->second;
              }
            }
          }
          // From here on changes are announced one by one; what was gathered before is covered by
          // the single state_changed() at the end of this branch.
          synced_ = true;
          KRVN_EVENT(logging::Level::Info, kNetTarget,
                     (Fields{{"session", m.session ? std::to_string(*m.session) : ""},
                             {"max_bandwidth", m.max_bandwidth ? std::to_string(*m.max_bandwidth) : ""},
                             {"user", user},
                             {"channel", channel}}),
                     "voice: connected");
          if (sender_) {
            // Hands the listener its own way to send, so it must not come before the login is
            // accepted.
            events_.connected(sender_);
            pb::Ping ping;
            ping.timestamp = ping_timestamp();
            (void)sender_.try_send({static_cast<std::uint16_t>(MsgType::Ping), pb::encode(ping)});
            ping_sent_at_ = Clock::now();
            want_ticks(true);
          }
          events_.state_changed();
        } else if constexpr (std::is_same_v<M, pb::ChannelRemove>) {
          if (m.channel_id) {
            std::lock_guard lock(state_.mutex);
            d.channels.erase(*m.channel_id);
          }
          if (synced_) events_.state_changed();
        } else if constexpr (std::is_same_v<M, pb::ChannelState>) {
          if (!m.channel_id) return std::nullopt;
          {
            std::lock_guard lock(state_.mutex);
            auto& name = d.channels[*m.channel_id];
            // The entry is created even without a name, and a later message without one keeps the
            // name already known.
            if (m.name) name = *m.name;
          }
          if (synced_) events_.state_changed();
        } else if constexpr (std::is_same_v<M, pb::UserRemove>) {
          if (!m.session) return std::nullopt;
          bool heard = false;
          {
            std::lock_guard lock(state_.mutex);
            // The server removing our own session means a kick or a ban, so it ends the connection
            // instead of editing the user list.
            if (d.own_session && *d.own_session == *m.session) {
              return lost("removed by the server: " + m.reason.value_or(""));
            }
            heard = d.heard.erase(*m.session) > 0;
          }
          // Told while the user is still known: the account the game hears of is looked up
          // by the session.
          if (heard) events_.speaking(*m.session, false);
          {
            std::lock_guard lock(state_.mutex);
            d.users.erase(*m.session);
          }
          if (synced_) events_.state_changed();
        } else if constexpr (std::is_same_v<M, pb::UserState>) {
          if (!m.session) return std::nullopt;
          bool moved = false;
          std::optional<std::string> channel_name;
          std::uint32_t channel = 0;
          {
            std::lock_guard lock(state_.mutex);
            // Updates are partial: the first message for a session creates the user, and later
            // ones overwrite only the fields they carry.
            auto [it, fresh] = d.users.try_emplace(*m.session);
            auto& u = it->second;
            if (fresh) u.session = *m.session;
            const std::uint32_t before = u.channel;
            if (m.name) u.name = *m.name;
            if (m.user_id) u.account_id = m.user_id;
            if (m.channel_id) u.channel = *m.channel_id;
            if (m.mute) u.mute = *m.mute;
            if (m.deaf) u.deaf = *m.deaf;
            if (m.suppress) u.suppress = *m.suppress;
            if (m.self_mute) u.self_mute = *m.self_mute;
            if (m.self_deaf) u.self_deaf = *m.self_deaf;
            channel = u.channel;
            // Needs the channel from before the update. Our own placement during login doesn't
            // count as a move, because synced_ is still false then.
            moved = synced_ && d.own_session == *m.session && before != u.channel;
            if (auto c = d.channels.find(u.channel); c != d.channels.end()) channel_name = c->second;
          }
          if (synced_) events_.state_changed();
          if (moved) {
            Fields fields{{"channel", std::to_string(channel)}};
            if (channel_name) fields.push_back({"name", *channel_name});
            KRVN_EVENT(logging::Level::Info, kNetTarget, fields, "voice: moved by the server");
          }
        } else if constexpr (std::is_same_v<M, pb::PermissionDenied>) {
          KRVN_EVENT(logging::Level::Warn, kNetTarget,
                     (Fields{{"permission", m.permission ? std::to_string(*m.permission) : ""}}),
                     "voice: permission denied: {}", m.reason.value_or(""));
        } else if constexpr (std::is_same_v<M, pb::CodecVersion>) {
          if (m.opus != true) KRVN_WARN(kNetTarget, "voice: server does not advertise Opus");
        } else if constexpr (std::is_same_v<M, pb::ServerConfig>) {
          if (m.max_bandwidth) {
            {
              std::lock_guard lock(state_.mutex);
              d.max_bandwidth = *m.max_bandwidth ? m.max_bandwidth : std::nullopt;
            }
            if (synced_) events_.state_changed();
          }
        }
        return std::nullopt;
      },
      *decoded);
}

// Ends a session that had a link. The order matters: the listener hears of silence and
// disconnection first, then the timers stop, the queue drains, and only then is the socket closed.
runtime::Task<SessionEnd> Session::finish(SessionEnd end, std::shared_ptr<Link> link) {
  std::vector<std::uint32_t> heard;
  {
    std::lock_guard lock(state_.mutex);
    for (const auto& [session, at] : state_.data.heard) heard.push_back(session);
    state_.data.heard.clear();
  }
  for (auto s : heard) events_.speaking(s, false);
  events_.disconnected();

  auto ex = co_await asio::this_coro::executor;
  link->stopped.set();
  // What is queued goes out within writer_wait and then the TLS close: the writer stops at a
  // marker put behind the last element. Other events are dropped meanwhile.
  asio::steady_timer limit(ex);
  // One limit covers both waiting for room for the marker and waiting for the writer to finish, so
  // a stalled peer can't hold up the ending for longer than writer_wait here.
  limit.expires_after(t().writer_wait);
  if (!writer_ended_) {
    auto marker = (sender_.send(Outgoing{kEndOfQueue, {}}) || wait_timer(limit));
    (void)co_await std::move(marker);
  }
  // Keeps receiving so that a reader or writer blocked on a full channel can go on and WriterEnd
  // gets through.
  while (!writer_ended_) {
    auto op = (link->events.async_receive(kTuple) || wait_timer(limit));
    auto got = co_await std::move(op);
    if (got.index() == 1) break;
    auto& [ec, ev] = std::get<0>(got);
    if (ec || ev.kind == Event::Kind::WriterEnd) break;
  }
  sender_.reset();
  // A writer still waiting on the socket ends with the close.
  link->outgoing->close();
  // Spawned on the strand and awaited, so the socket is closed before the session reports its end.
  auto closed = asio::co_spawn(link->strand, close_link(link), asio::use_awaitable);
  co_await std::move(closed);
  link->events.close();

  switch (end.kind) {
    case SessionEnd::Kind::Closed:
      KRVN_INFO(kNetTarget, "voice: disconnected");
      break;
    case SessionEnd::Kind::Lost:
      KRVN_EVENT(logging::Level::Warn, kNetTarget, (Fields{{"synced", end.synced ? "true" : "false"}}),
                 "voice: connection lost: {}", end.reason);
      break;
    case SessionEnd::Kind::Rejected:
      KRVN_EVENT(logging::Level::Warn, kNetTarget,
                 (Fields{{"kind", std::string(reject_name(end.reject))}}),
                 "voice: login rejected: {}", end.reason);
      break;
  }
  co_return end;
}

}  // namespace

// Values that are absent or outside 0 to 9 become None, so the cast yields only values that have a
// name: 3 is kept, 10 turns into None.
RejectKind reject_kind(std::optional<std::int32_t> type) {
  if (!type || *type < 0 || *type > 9) return RejectKind::None;
  return static_cast<RejectKind>(*type);
}

std::string_view reject_name(RejectKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kRejectNames) ? kRejectNames[i] : kRejectNames[0];
}

// Milliseconds of the system clock, with times before its epoch given as 0. Sent in pings and
// compared with the echoed value in on_ping_answer.
std::uint64_t ping_timestamp() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Prefers the wide form when both are given. 0x0001000500000000 reads as 1.5.0 from three 16-bit
// fields, with the lowest 16 bits left out; the narrow 0x00010400 reads as 1.4.0.
std::optional<std::string> version_text(std::optional<std::uint64_t> v2,
                                        std::optional<std::uint32_t> v1) {
  if (v2) return fmt::format("{}.{}.{}", (*v2 >> 48) & 0xFFFF, (*v2 >> 32) & 0xFFFF, (*v2 >> 16) & 0xFFFF);
  if (v1) return fmt::format("{}.{}.{}", (*v1 >> 16) & 0xFFFF, (*v1 >> 8) & 0xFF, *v1 & 0xFF);
  return std::nullopt;
}

// The Session lives in this coroutine's frame. `state` and `events` are held by reference, so the
// caller must keep both alive until the task has finished.
runtime::Task<SessionEnd> voice_connection(VoiceCredentials creds, SessionState& state,
                                           NetEvents& events, std::shared_ptr<CancelSignal> cancel,
                                           ConnectionOptions options) {
  Session session(std::move(creds), state, events, std::move(cancel), std::move(options));
  co_return co_await session.run();
}

// Takes the error as a value, so a cancelled wait returns normally and doesn't throw. The caller
// keeps the timer alive for the whole wait and tells from the race result whether it fired.
runtime::Task<void> wait_timer(asio::steady_timer& timer) {
  auto got = co_await timer.async_wait(kTuple);
  (void)got;
}

}  // namespace krvn::voice
