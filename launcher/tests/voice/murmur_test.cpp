// Sessions against a real voice server.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "logging/log_capture.hpp"
#include "net_support.hpp"
#include "testing/murmur_server.hpp"
#include "voice/net/proto.hpp"

namespace krvn::voice {
namespace {

using namespace std::chrono_literals;
using test::RunningConnection;

// Runs client sessions against one real voice server that all tests of the suite share, so each
// test logs in under user names of its own. A RunningConnection starts the session on the runtime,
// whose callbacks fill its events and state, each behind its own mutex. A test waits for connects
// == 1 before it uses events.sender, which is set by that callback. It then ends the session
// through cancel and takes the SessionEnd from wait(), or lets the server or the handshake end it.
class Murmur : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::MurmurServer("sesame", 50000); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Returns a fresh copy pinned to the server's own certificate, so a test may alter the pin
  // without touching the others.
  VoiceCredentials creds(std::string user, std::string password = "sesame") const {
    return {"127.0.0.1", server_->port(), std::move(user), std::move(password),
            server_->certificate().sha256};
  }
  static testing::MurmurServer* server_;
};
testing::MurmurServer* Murmur::server_ = nullptr;

// Read under the lock, as the session writes its state from the runtime; empty until the login has
// told the client its session.
std::optional<std::uint32_t> own_session(SessionState& s) {
  std::lock_guard lock(s.mutex);
  return s.data.own_session;
}

TEST_F(Murmur, LogsInSeesRootAndCarriesVoiceToASecondClient) {
  logging::CaptureForTest log("info");
  RunningConnection a, b;
  a.start(creds("alpha"));
  // The streamed wait() runs only when the assertion fails. It then blocks until the session ends,
  // or cancels it after 15 s, to get the reason.
  ASSERT_TRUE(a.events.wait_for([&] { return a.events.connects == 1; })) << a.wait().reason;
  b.start(creds("bravo"));
  ASSERT_TRUE(b.events.wait_for([&] { return b.events.connects == 1; })) << b.wait().reason;

  const auto a_session = own_session(a.state);
  const auto b_session = own_session(b.state);
  // Fatal, because both values are dereferenced from here on.
  ASSERT_TRUE(a_session && b_session);
  {
    std::lock_guard lock(a.state.mutex);
    EXPECT_EQ(a.state.data.channels[0], "Root");
    // The bandwidth the server was started with in SetUpTestSuite.
    EXPECT_EQ(a.state.data.max_bandwidth, 50000u);
    EXPECT_EQ(a.state.data.users[*a_session].name, "alpha");
  }
  // A sees B arrive in the same channel.
  ASSERT_TRUE(a.events.wait_for([&] {
    // The predicate already holds events.mutex, so the order is events, then state.
    // RecordingEvents::speaking lets go of the state lock before it takes the other one; taking
    // them the other way round could deadlock.
    std::lock_guard lock(a.state.mutex);
    return a.state.data.users.contains(*b_session);
  }));
  EXPECT_TRUE(log.contains("voice: connected"));

  // B talks: three frames, the last one flagged; A receives them tagged with B's session.
  const Bytes opus = {0xF8, 0xFF, 0xFE};
  ASSERT_TRUE(test::talk(b, {0, 2, 4}, 4, opus));
  // Waits for both lists: with the frames alone, the second speaking event might still be on its
  // way when the lists are compared.
  ASSERT_TRUE(a.events.wait_for([&] { return a.events.frames.size() == 3 && a.events.speaks.size() == 2; }));
  {
    std::lock_guard lock(a.events.mutex);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(a.events.frames[i].session, *b_session);
      EXPECT_EQ(a.events.frames[i].sequence, 2 * i);
      EXPECT_EQ(a.events.frames[i].payload, opus);
      EXPECT_EQ(a.events.frames[i].last, i == 2);
    }
    // One start and one stop for the whole run of three frames, not one pair per frame.
    EXPECT_EQ(a.events.speaks, (std::vector<std::pair<std::uint32_t, bool>>{{*b_session, true},
                                                                              {*b_session, false}}));
  }

  a.cancel->set();
  b.cancel->set();
  EXPECT_EQ(a.wait().kind, SessionEnd::Kind::Closed);
  EXPECT_EQ(b.wait().kind, SessionEnd::Kind::Closed);
  // Read without the lock, which is fine once wait() has returned: the session has ended and calls
  // back no more.
  EXPECT_EQ(a.events.disconnects, 1);
  EXPECT_TRUE(log.contains("voice: disconnected"));
}

TEST_F(Murmur, AnsweredPingsKeepTheSessionAlive) {
  auto timings = test::server_timings();
  // The 1500 ms watch below spans about 15 ping intervals and is longer than one interval plus the
  // timeout (1100 ms), so a session whose pings went unanswered would have ended within it.
  timings.ping_interval = 100ms;
  timings.ping_timeout = 1000ms;
  RunningConnection c;
  c.start(creds("charlie"), timings);
  ASSERT_TRUE(c.events.wait_for([&] { return c.events.connects == 1; }));
  // Well past several ping timeouts: every ping was answered.
  EXPECT_NE(c.end.wait_for(1500ms), std::future_status::ready);
  c.cancel->set();
  EXPECT_EQ(c.wait().kind, SessionEnd::Kind::Closed);
}

TEST_F(Murmur, RejectsAreReportedWithTheirKind) {
  struct Case {
    std::string user, password;
    RejectKind kind;
    std::string_view name;
  };
  // Each row breaks one thing only: a wrong password with a good name, then a name with a space
  // and the right password.
  const Case cases[] = {
      {"delta", "wrong", RejectKind::WrongServerPw, "wrong_server_pw"},
      {"bad name", "sesame", RejectKind::InvalidUsername, "invalid_username"},
  };
  for (const auto& c : cases) {
    // A new capture per case, so the log line of the first rejection cannot satisfy the check for
    // the second.
    logging::CaptureForTest log("info");
    RunningConnection conn;
    conn.start(creds(c.user, c.password));
    // No cancel here: the rejection itself ends the session. The result is kept because wait()
    // takes it out of the future, which works only once per start.
    const SessionEnd end = conn.wait();
    EXPECT_EQ(end.kind, SessionEnd::Kind::Rejected) << c.user;
    EXPECT_EQ(end.reject, c.kind) << c.user << ": " << end.reason;
    EXPECT_EQ(reject_name(end.reject), c.name);
    EXPECT_TRUE(log.contains("voice: login rejected: ")) << c.user;
    EXPECT_EQ(conn.events.connects, 0);
    // A rejected login reports disconnected() although connected() never came, so a NetEvents
    // implementation must not count on the two as a pair.
    EXPECT_EQ(conn.events.disconnects, 1);
  }
}

TEST_F(Murmur, AnotherFingerprintFailsTheHandshake) {
  logging::CaptureForTest log("info");
  auto c = creds("echo");
  (*c.pin)[31] ^= 1;  // differs in the last byte only
  RunningConnection conn;
  conn.start(c);
  const SessionEnd end = conn.wait();
  // Lost and not Rejected: the session fails before there is a login the server could refuse.
  EXPECT_EQ(end.kind, SessionEnd::Kind::Lost);
  EXPECT_TRUE(end.reason.starts_with("tls: ")) << end.reason;
  EXPECT_FALSE(end.synced);
  bool got = false;
  for (const auto& e : log.events()) {
    if (e.message != "voice: server certificate does not match the pin") continue;
    // The warning has to carry the fingerprint the server really presented, not just say that the
    // pin differs.
    for (const auto& f : e.fields) got |= f.name == "got" && f.value == server_->certificate().sha256_hex;
  }
  EXPECT_TRUE(got);
  // Unlike a rejected login, a failed handshake reports no disconnected().
  EXPECT_EQ(conn.events.disconnects, 0);
}

TEST_F(Murmur, WithoutAPinASelfSignedServerIsRefused) {
  auto c = creds("foxtrot");
  // With no pin the certificate has to pass the ordinary check against trusted roots, which a
  // self-signed one does not.
  c.pin.reset();
  RunningConnection conn;
  conn.start(c);
  const SessionEnd end = conn.wait();
  EXPECT_EQ(end.kind, SessionEnd::Kind::Lost);
  EXPECT_TRUE(end.reason.starts_with("tls: ")) << end.reason;
}

TEST_F(Murmur, WithoutAPinATrustedCertificateForTheHostIsAccepted) {
  auto c = creds("golf");
  // Again no pin, so acceptance rests on the root passed below and on the host name.
  c.pin.reset();
  RunningConnection conn;
  // The server's own certificate as the trusted root; it names 127.0.0.1.
  conn.start(c, test::server_timings(), TlsOptions{server_->certificate().cert.string()});
  ASSERT_TRUE(conn.events.wait_for([&] { return conn.events.connects == 1; }));
  conn.cancel->set();
  EXPECT_EQ(conn.wait().kind, SessionEnd::Kind::Closed);
}

// Another client talks all the while, so every session's reader is busy with voice when the
// session ends. Under ThreadSanitizer this shows a socket closed beside its own reader.
TEST_F(Murmur, SessionsEndCleanlyWhileVoiceArrives) {
  // Declared before the voice thread, so on an early return the thread is joined while the talker
  // still exists.
  RunningConnection talker;
  talker.start(creds("mike"));
  ASSERT_TRUE(talker.events.wait_for([&] { return talker.events.connects == 1; }))
      << talker.wait().reason;
  // Stopped and joined however the test ends.
  std::jthread voice([&](std::stop_token stop) {
    const Bytes opus = {0xF8, 0xFF, 0xFE};
    // Starts at 0 and never flags a last frame, so the talker goes on speaking through all the
    // rounds. A packet that try_send refuses does not matter, as the next one follows in 10 ms.
    for (std::uint64_t seq = 0; !stop.stop_requested(); seq += 2) {
      (void)talker.events.sender.try_send(
          {static_cast<std::uint16_t>(MsgType::UDPTunnel), encode_voice_packet(seq, opus, false)});
      std::this_thread::sleep_for(10ms);
    }
  });
  for (int round = 0; round < 16; ++round) {
    RunningConnection c;
    c.start(creds("round" + std::to_string(round)));
    // One received frame proves that voice is already flowing to this session before it is ended.
    ASSERT_TRUE(c.events.wait_for([&] {
      return c.events.connects == 1 && !c.events.frames.empty();
    })) << "round "
        << round << ": " << c.wait().reason;
    // Some rounds end at once, others after a few more packets.
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    // Even rounds get here straight after the first frame, odd ones 7 to 105 ms later, so the
    // cancel meets the reader at different moments.
    c.cancel->set();
    const SessionEnd end = c.wait();
    EXPECT_EQ(end.kind, SessionEnd::Kind::Closed) << "round " << round << ": " << end.reason;
    EXPECT_EQ(c.events.disconnects, 1) << "round " << round;
  }
  // The thread reads talker.events.sender without the lock, and disconnected() resets that sender.
  // It therefore has to be joined before the talker is cancelled.
  voice.request_stop();
  voice.join();
  talker.cancel->set();
  EXPECT_EQ(talker.wait().kind, SessionEnd::Kind::Closed);
}

// What a session queued just before it was closed still reaches the server and the other
// clients: here a run of pings and then one voice packet, the last thing in the queue.
TEST_F(Murmur, TheLastQueuedMessageReachesTheServerBeforeTheClose) {
  // The writer's bound as the launcher has it: 200 pings and their answers take a while on a
  // busy machine.
  auto timings = test::server_timings();
  timings.writer_wait = 1500ms;
  RunningConnection a, b;
  a.start(creds("oscar"), timings);
  ASSERT_TRUE(a.events.wait_for([&] { return a.events.connects == 1; })) << a.wait().reason;
  b.start(creds("papa"));
  ASSERT_TRUE(b.events.wait_for([&] { return b.events.connects == 1; })) << b.wait().reason;
  const auto a_session = own_session(a.state);
  ASSERT_TRUE(a_session);
  // B must know A's session first, so that the packet comes from a user B already has.
  ASSERT_TRUE(b.events.wait_for([&] {
    std::lock_guard lock(b.state.mutex);
    return b.state.data.users.contains(*a_session);
  }));
  pb::Ping ping;
  ping.timestamp = ping_timestamp();
  // Encoded once and sent 200 times; the server does not need distinct timestamps here.
  const Bytes ping_body = pb::encode(ping);
  for (int i = 0; i < 200; ++i) {
    // The outgoing queue has to take the whole run, otherwise the voice packet would not stand
    // behind 200 messages.
    ASSERT_TRUE(a.events.sender.try_send({static_cast<std::uint16_t>(MsgType::Ping), ping_body}));
  }
  const Bytes opus = {0xF8, 0xFF, 0xFE};
  ASSERT_TRUE(a.events.sender.try_send(
      {static_cast<std::uint16_t>(MsgType::UDPTunnel), encode_voice_packet(0, opus, true)}));
  // Set right after the last try_send, with no pause, so that the close comes while messages are
  // still queued. A writer that dropped its queue on cancel would lose the voice packet first of
  // all.
  a.cancel->set();
  EXPECT_EQ(a.wait().kind, SessionEnd::Kind::Closed);
  // A is already gone by now; the packet may still be on its way through the server, hence the
  // extra 3 s.
  EXPECT_TRUE(b.events.wait_for([&] { return !b.events.frames.empty(); }, 3s));
  {
    std::lock_guard lock(b.events.mutex);
    EXPECT_EQ(b.events.frames.size(), 1u);
    // A loop instead of frames[0], because the checks above are not fatal and the list may be
    // empty.
    for (const auto& frame : b.events.frames) {
      EXPECT_EQ(frame.session, *a_session);
      EXPECT_TRUE(frame.last);
    }
  }
  b.cancel->set();
  EXPECT_EQ(b.wait().kind, SessionEnd::Kind::Closed);
}

}  // namespace
}  // namespace krvn::voice
