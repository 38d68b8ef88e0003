// A fake voice server for what a real one will not do.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "logging/log_capture.hpp"
#include "net_support.hpp"
#include "testing/murmur_server.hpp"
#include "testing/stuck_lookup.hpp"
#include "voice/net/proto.hpp"

namespace krvn::voice {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using ServerStream = asio::ssl::stream<tcp::socket>;
using Behaviour = std::function<asio::awaitable<void>(ServerStream&)>;

// One connection at a time on 127.0.0.1; `tls` false leaves the socket plain and silent.
class FakeServer {
 public:
  // Port 0 lets the system choose a free port, and the acceptor already listens when its
  // constructor returns, so creds() is valid at once and a client may connect before the thread
  // runs. The key and the accept coroutine are set up before the thread starts, so run() finds
  // work and does not return early.
  FakeServer(Behaviour behaviour, bool tls = true)
      : ssl_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The process id in the path keeps test processes that run at the same time out of each
    // other's certificate files.
    static const auto dir = [] {
      auto d = std::filesystem::temp_directory_path() / ("krvn-fake-voice-" + std::to_string(::getpid()));
      std::filesystem::create_directories(d);
      return d;
    }();
    // Made once per process and shared by the later servers; each instance copies it into cert_ so
    // that creds() can hand out its hash.
    static const testing::PinnedCertificate cert = testing::make_pinned_certificate(dir, "localhost");
    cert_ = cert;
    ssl_.use_certificate_chain_file(cert.cert.string());
    ssl_.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
    asio::co_spawn(io_, serve(std::move(behaviour), tls), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop has no end of its own, so stop() is what makes run() return. The join has to
  // finish before the members go, because the coroutines on that thread use them. A behaviour that
  // is still asleep is not waited for.
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }
  VoiceCredentials creds() const {
    return {"127.0.0.1", acceptor_.local_endpoint().port(), "user", "pw", cert_.sha256};
  }

 private:
  asio::awaitable<void> serve(Behaviour behaviour, bool tls) {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      auto stream = std::make_shared<ServerStream>(std::move(socket), ssl_);
      // Keeping the stream holds the socket open. If the last pointer went here the socket would
      // close, and the client would see a lost connection instead of running into its TLS timeout.
      if (!tls) {
        held_.push_back(stream);  // accepted, never answered
        continue;
      }
      // Each session gets its own coroutine, so the loop can go back to accepting. co_spawn keeps
      // the lambda, and with it the captured stream and behaviour, until the coroutine ends; then
      // the socket closes if nobody else holds the stream. With detached, an exception from the
      // handshake or the behaviour ends just this session.
      asio::co_spawn(io_, [stream, behaviour]() -> asio::awaitable<void> {
        co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await behaviour(*stream);
      }, asio::detached);
    }
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  testing::PinnedCertificate cert_;
  std::vector<std::shared_ptr<ServerStream>> held_;
  std::thread thread_;
};

// The body is taken by reference across a suspension, so callers keep it in a named variable until
// the co_await is done. The encoded frame lives in this coroutine's own frame for the same reason.
asio::awaitable<void> send(ServerStream& s, MsgType type, const Bytes& body) {
  Bytes wire;
  encode_frame(wire, static_cast<std::uint16_t>(type), body);
  co_await asio::async_write(s, asio::buffer(wire), asio::use_awaitable);
}

// Suspends just the calling coroutine; the server thread goes on serving others.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads and drops everything until the client goes.
asio::awaitable<void> drain(ServerStream& s) {
  std::array<char, 4096> buf;
  for (;;) {
    // as_tuple returns the error as a value, so the client's leaving ends the loop normally
    // instead of throwing.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Ends the session as a server that closes does: its TLS close, then the socket once the client
// has gone. Closing with the client's last bytes unread would reset the connection instead, and
// the client would see a reset rather than the close.
asio::awaitable<void> close_session(ServerStream& s) {
  co_await s.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
  std::array<char, 4096> buf;
  for (;;) {
    // Reads the raw socket below the TLS layer, since the TLS session is already shut down and the
    // bytes are thrown away undecoded.
    auto [ec, n] = co_await s.next_layer().async_read_some(
        asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  s.lowest_layer().close();
}

// Completes the login: the client's own user goes out first, then the ServerSync with the same
// session id. A server that skips this leaves the client to its login timeout.
asio::awaitable<void> sync(ServerStream& s, std::uint32_t session) {
  // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
  pb::UserState user;
  user.session = session;
  user.name = "me";
  const Bytes user_body = pb::encode(user);
  co_await send(s, MsgType::UserState, user_body);
  pb::ServerSync ready;
  ready.session = session;
  ready.max_bandwidth = 72000;
  const Bytes sync_body = pb::encode(ready);
  co_await send(s, MsgType::ServerSync, sync_body);
}

// Each row is one way to lose a connection, with the exact reason expected in both the result and
// the log. The disconnect count does not follow `synced`: a session that got through TLS reports
// one disconnect even if the login never finished, while the plain socket reports none.
TEST(FakeVoiceServer, ConnectionsThatAreLost) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool tls;
    std::string reason;
    bool synced;
    int disconnects;
  };
  const Case cases[] = {
      {"tcp without tls", nullptr, false, "tls timeout", false, 0},
      {"tls without sync", drain, true, "login timeout", false, 1},
      {"no ping answers",
       [](ServerStream& s) -> asio::awaitable<void> {
         co_await sync(s, 1);
         co_await drain(s);
       },
       true, "ping timeout", true, 1},
      {"oversized frame",
       [](ServerStream& s) -> asio::awaitable<void> {
         // Two bytes of type, then four of length, high byte first: 0x00800001 is 8388609, one
         // more than 8 MiB. No body follows, so the client has to refuse the frame on its header
         // alone.
         const Bytes header = {0, 1, 0x00, 0x80, 0x00, 0x01};  // 8388609 bytes announced
         co_await asio::async_write(s, asio::buffer(header), asio::use_awaitable);
         co_await drain(s);
       },
       true, "read: message too large: 8388609 bytes", false, 1},
      {"close mid-frame",
       [](ServerStream& s) -> asio::awaitable<void> {
         // Type 3 with a length of 10, but two body bytes follow. The close therefore finds an
         // unfinished frame, which gives another reason than the close after whole frames in the
         // next case.
         const Bytes partial = {0, 3, 0, 0, 0, 10, 1, 2};
         co_await asio::async_write(s, asio::buffer(partial), asio::use_awaitable);
         co_await close_session(s);
       },
       true, "read: bytes remaining on stream", false, 1},
      {"close between frames",
       [](ServerStream& s) -> asio::awaitable<void> {
         co_await sync(s, 2);
         co_await close_session(s);
       },
       true, "connection closed by the server", true, 1},
      {"own session removed",
       [](ServerStream& s) -> asio::awaitable<void> {
         co_await sync(s, 5);
         pb::UserRemove removal;
         // The id matches the one given to sync(), which makes this the client's own removal and
         // not that of another user. The message carries no reason text, so the expected string
         // stops after its colon.
         removal.session = 5;
         const Bytes body = pb::encode(removal);
         co_await send(s, MsgType::UserRemove, body);
         co_await drain(s);
       },
       true, "removed by the server: ", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a line logged by an earlier one cannot satisfy the check
    // below.
    logging::CaptureForTest log("info");
    FakeServer server(c.behaviour, c.tls);
    test::RunningConnection conn;
    conn.start(server.creds(), test::fast_timings());
    const SessionEnd end = conn.wait(5s);
    EXPECT_EQ(end.kind, SessionEnd::Kind::Lost);
    EXPECT_EQ(end.reason, c.reason);
    EXPECT_EQ(end.synced, c.synced);
    EXPECT_EQ(conn.events.disconnects, c.disconnects);
    EXPECT_TRUE(log.contains("voice: connection lost: " + c.reason));
  }
}

TEST(FakeVoiceServer, RejectKinds) {
  // Of these values 3 and 9 have a kind of their own. The others, negative or unknown, give None,
  // yet the session still ends as Rejected with the server's text.
  const std::pair<std::int32_t, RejectKind> cases[] = {
      {3, RejectKind::WrongUserPw}, {9, RejectKind::NoNewConnections}, {42, RejectKind::None},
      {10, RejectKind::None}, {-1, RejectKind::None}};
  for (auto [type, kind] : cases) {
    logging::CaptureForTest log("info");
    FakeServer server([type](ServerStream& s) -> asio::awaitable<void> {
      pb::Reject reject;
      reject.type = type;
      reject.reason = "bad";
      const Bytes body = pb::encode(reject);
      co_await send(s, MsgType::Reject, body);
      // The server stays connected after the reject, so the end must come from the message itself
      // and not from a closed socket.
      co_await drain(s);
    });
    test::RunningConnection conn;
    conn.start(server.creds(), test::fast_timings());
    const SessionEnd end = conn.wait(5s);
    EXPECT_EQ(end.kind, SessionEnd::Kind::Rejected) << type;
    EXPECT_EQ(end.reject, kind) << type;
    EXPECT_EQ(end.reason, "bad");
    EXPECT_TRUE(log.contains("voice: login rejected: bad")) << type;
  }
  EXPECT_EQ(reject_kind(std::nullopt), RejectKind::None);
}

TEST(FakeVoiceServer, SpeakersFallSilentAfterTheirLastPacket) {
  FakeServer server([](ServerStream& s) -> asio::awaitable<void> {
    co_await sync(s, 1);
    Bytes packet = {0x80, 9, 0, 1, 'x'};  // session 9, sequence 0
    co_await send(s, MsgType::UDPTunnel, packet);
    co_await sleep(20ms);
    // Moves the sequence from 0 to 2 within the same speech, so the second packet adds a frame but
    // no second "on" event.
    packet[2] = 2;
    co_await send(s, MsgType::UDPTunnel, packet);
    const Bytes other_codec = {0x60, 1, 2}, malformed = {0x80}, junk = {0xFF, 0xFF};
    co_await send(s, MsgType::UDPTunnel, other_codec);     // ignored
    co_await send(s, MsgType::UDPTunnel, malformed);       // dropped
    co_await send(s, static_cast<MsgType>(11), junk);      // an unlisted type
    co_await drain(s);
  });
  test::RunningConnection conn;
  conn.start(server.creds(), test::fast_timings());
  // The two events are the start and the stop. The server sends nothing that ends the speech, so
  // the stop has to come from the client's silence timer.
  ASSERT_TRUE(conn.events.wait_for([&] { return conn.events.speaks.size() == 2; }, 3s));
  {
    std::lock_guard lock(conn.events.mutex);
    EXPECT_EQ(conn.events.frames.size(), 2u);
    EXPECT_EQ(conn.events.speaks, (std::vector<std::pair<std::uint32_t, bool>>{{9, true}, {9, false}}));
  }
  conn.cancel->set();
  EXPECT_EQ(conn.wait().kind, SessionEnd::Kind::Closed);
}

// A speaker who leaves while heard is reported silent with the account the game knows.
TEST(FakeVoiceServer, ASpeakerWhoLeavesIsReportedSilentWithTheirAccount) {
  FakeServer server([](ServerStream& s) -> asio::awaitable<void> {
    co_await sync(s, 1);
    pb::UserState user;
    user.session = 9;
    user.name = "other";
    // The account, 77, differs from the session id, 9, so a mix-up of the two would show. It is
    // sent before the voice packet so that the first report can already carry it.
    user.user_id = 77;
    const Bytes user_body = pb::encode(user);
    co_await send(s, MsgType::UserState, user_body);
    const Bytes packet = {0x80, 9, 0, 1, 'x'};  // session 9, not the last
    co_await send(s, MsgType::UDPTunnel, packet);
    pb::UserRemove gone;
    gone.session = 9;
    const Bytes gone_body = pb::encode(gone);
    co_await send(s, MsgType::UserRemove, gone_body);
    co_await drain(s);
  });
  auto timings = test::fast_timings();
  // At 5s the silence timer lies beyond the 3s wait below, so a stop caused by it would come too
  // late to pass.
  timings.silence = 5s;  // only the removal may end the speech
  test::RunningConnection conn;
  conn.start(server.creds(), timings);
  ASSERT_TRUE(conn.events.wait_for([&] { return conn.events.speaks.size() == 2; }, 3s));
  {
    std::lock_guard lock(conn.events.mutex);
    using Seen = std::vector<std::pair<std::optional<std::uint32_t>, bool>>;
    // The second entry still has account 77, so the client must take the account before it forgets
    // the removed user.
    EXPECT_EQ(conn.events.speaking_accounts, (Seen{{77u, true}, {77u, false}}));
  }
  conn.cancel->set();
  EXPECT_EQ(conn.wait().kind, SessionEnd::Kind::Closed);
}

TEST(FakeVoiceServer, CancelEndsTheSessionWhileTheServerStopsReading) {
  FakeServer server([](ServerStream& s) -> asio::awaitable<void> {
    co_await sync(s, 1);
    co_await sleep(60s);  // never reads again
  });
  auto timings = test::fast_timings();
  // Several pings fall due within the 200ms pause below, while the 60s timeout keeps the missing
  // answers from ending the session before the cancel does.
  timings.ping_interval = 20ms;
  timings.ping_timeout = 60s;
  test::RunningConnection conn;
  conn.start(server.creds(), timings);
  ASSERT_TRUE(conn.events.wait_for([&] { return conn.events.connects == 1; }, 3s));
  // Big frames block the writer, then the queue fills and the periodic ping waits for room.
  const Bytes big(1 << 20, 0x55);
  // 16 frames of 1 MiB are meant to exceed what the socket buffers take while the server does not
  // read. Results are ignored here and in the next loop, because a full queue is the aim.
  for (int i = 0; i < 16; ++i) (void)conn.events.sender.try_send({1, big});
  for (int i = 0; i < 400; ++i) (void)conn.events.sender.try_send({1, Bytes(16, 1)});
  std::this_thread::sleep_for(200ms);
  // The session must still be running here, or the Closed result below would not be the work of
  // the cancel.
  EXPECT_NE(conn.end.wait_for(0ms), std::future_status::ready);
  conn.cancel->set();
  ASSERT_EQ(conn.end.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(conn.end.get().kind, SessionEnd::Kind::Closed);
}

TEST(FakeVoiceServer, CancelDuringConnectIsSilent) {
  logging::CaptureForTest log("info");
  FakeServer server(nullptr, false);
  auto timings = test::fast_timings();
  // Far longer than the 2s wait below, so the TLS limit cannot be what ends the attempt.
  timings.tls_timeout = 10s;
  test::RunningConnection conn;
  conn.start(server.creds(), timings);
  std::this_thread::sleep_for(100ms);
  conn.cancel->set();
  const SessionEnd end = conn.wait(2s);
  EXPECT_EQ(end.kind, SessionEnd::Kind::Closed);
  EXPECT_EQ(conn.events.disconnects, 0);
  EXPECT_FALSE(log.contains("voice: connection lost"));
  EXPECT_FALSE(log.contains("voice: disconnected"));
}

// A server name whose lookup never answers: the connect limit and the cancel still end the
// attempt on time, the first as "connect timeout", the second silently.
TEST(FakeVoiceServer, ALookupThatNeverAnswersEndsAtTheConnectLimitOrTheCancel) {
  struct Case {
    const char* name;
    Ms connect_timeout;
    std::optional<Ms> cancel_after;
    SessionEnd::Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {"connect limit", 300ms, std::nullopt, SessionEnd::Kind::Lost, "connect timeout"},
      {"cancel", 10s, 100ms, SessionEnd::Kind::Closed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the connection, so it is destroyed after it and outlives the lookup's user.
    testing::StuckLookup stuck;
    auto timings = test::fast_timings();
    timings.connect_timeout = c.connect_timeout;
    test::RunningConnection conn;
    const auto began = std::chrono::steady_clock::now();
    conn.start({"voice.invalid", 64738, "user", "pw", std::nullopt}, timings, {},
               stuck.lookup<net::LookupAnswer>());
    // Makes sure the attempt is inside the lookup before the cancel is set; otherwise the cancel
    // could end it earlier and prove nothing about a stuck one.
    ASSERT_TRUE(stuck.wait_started(1, 2s));
    if (c.cancel_after) {
      std::this_thread::sleep_for(*c.cancel_after);
      conn.cancel->set();
    }
    ASSERT_EQ(conn.end.wait_for(2s), std::future_status::ready) << "held by the lookup";
    const SessionEnd end = conn.end.get();
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.reason, c.reason);
    // Allows one second over the expected end: 1.3s for the connect limit and 1.1s for the cancel,
    // well short of that case's own 10s connect limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, (c.cancel_after ? *c.cancel_after : c.connect_timeout) + 1s);
    EXPECT_EQ(conn.events.disconnects, 0);
  }
}

constexpr std::uint16_t kTextMessage = 11;  // not one the client reads or writes itself

// What the server read of one session until the client went.
struct ReadBack {
  int queued = 0;          // frames of the type the test queued
  bool tls_close = false;  // the client ended with its TLS close, not a bare TCP close
};

TEST(FakeVoiceServer, TheEndFlushesTheQueueAndThenClosesTheTls) {
  // Shared because a Behaviour must be copyable and a promise is not; the server thread fills it
  // and the test thread reads it.
  auto result = std::make_shared<std::promise<ReadBack>>();
  FakeServer server([result](ServerStream& s) -> asio::awaitable<void> {
    co_await sync(s, 1);
    ReadBack back;
    FrameBuffer frames;
    for (;;) {
      auto room = frames.prepare(8192);
      auto [ec, n] = co_await s.async_read_some(asio::buffer(room.data(), room.size()),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      frames.commit(n);
      // One read may bring several frames or part of one, so whole frames are taken until none is
      // left and the rest waits for the next read. This runs before the error check, so frames
      // that came with the last bytes are counted too.
      for (;;) {
        auto frame = frames.decode_frame();
        if (!frame || !*frame) break;
        if ((**frame).type == kTextMessage) ++back.queued;
      }
      if (ec) {
        // Asio reports eof when the peer sent its TLS close, and a truncated-stream error when the
        // TCP connection just ended.
        back.tls_close = ec == asio::error::eof;
        break;
      }
    }
    result->set_value(back);
    co_await s.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
    s.lowest_layer().close();
  });
  test::RunningConnection conn;
  conn.start(server.creds(), test::fast_timings());
  ASSERT_TRUE(conn.events.wait_for([&] { return conn.events.connects == 1; }, 3s));
  for (int i = 0; i < 200; ++i) {
    // Each send must be accepted, or the count of 200 below would say nothing about the flush.
    ASSERT_TRUE(conn.events.sender.try_send({kTextMessage, Bytes(64, 7)}));
  }
  // Set right after the last send, while frames may still be queued, so the end of the session has
  // to write them out before it closes.
  conn.cancel->set();
  EXPECT_EQ(conn.wait(3s).kind, SessionEnd::Kind::Closed);
  auto got = result->get_future();
  ASSERT_EQ(got.wait_for(3s), std::future_status::ready);
  const ReadBack back = got.get();
  EXPECT_EQ(back.queued, 200);
  EXPECT_TRUE(back.tls_close);
}

}  // namespace
}  // namespace krvn::voice
