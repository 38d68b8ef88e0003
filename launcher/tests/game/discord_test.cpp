/*
 * Tests the Discord presence code against a fake peer on sockets under a temporary home: first the
 * plain functions for paths and bytes, then the reading of one frame, then the whole background
 * task. In the task tests the fixture prepares a game folder with a log and points XDG_RUNTIME_DIR
 * at the temporary home. The test sets up its peer and spawns the task, then appends log lines and
 * watches the frames the peer received and the captured log lines. The task runs alongside the
 * test, so expected events are polled for with eventually, while a fixed sleep checks that nothing
 * more happens. A shared cancel signal ends the task.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "game/discord_ipc.hpp"
#include "game/presence.hpp"
#include "game/presence_task.hpp"
#include "launcher/tests/api/http_test_util.hpp"
#include "logging/log_capture.hpp"
#include "testing/discord_peer.hpp"
#include "testing/temp_home.hpp"

namespace krvn::game {
namespace {

using krvn::testing::eventually;
using krvn::testing::FakeDiscord;
using krvn::testing::PeerFrame;
using krvn::testing::raw_frame;
using krvn::testing::run_task;
using namespace std::chrono_literals;

TEST(DiscordIpc, SocketPathsFollowTheEnvironment) {
  krvn::testing::TempHome home;
  home.set_env("XDG_RUNTIME_DIR", "/run/user/7");
  auto paths = discord_socket_paths();
  ASSERT_EQ(paths.size(), 30u);
  EXPECT_EQ(paths[0], "/run/user/7/discord-ipc-0");
  EXPECT_EQ(paths.back(), "/run/user/7/snap.discord/discord-ipc-9");
  // TMPDIR and TMP are cleared as well, since a value inherited from the machine could otherwise
  // decide the folder instead of TEMP.
  home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  home.set_env("TMPDIR", std::nullopt);
  home.set_env("TMP", std::nullopt);
  home.set_env("TEMP", "/t");
  EXPECT_EQ(discord_socket_paths()[0], "/t/discord-ipc-0");
  home.set_env("TEMP", std::nullopt);
  EXPECT_EQ(discord_socket_paths()[0], "/tmp/discord-ipc-0");
}

TEST(DiscordIpc, FrameBytes) {
  // The length is given because the literal holds zero bytes, at the first of which a plain C
  // string would end: 8 header bytes and 7 of payload make 15.
  EXPECT_EQ(encode_frame(1, common::Json{{"a", 1}}), std::string("\1\0\0\0\7\0\0\0{\"a\":1}", 15));
  // Both fields are little-endian 32-bit numbers: 1, 0, 16, 0 is 1 + 16 * 65536 = 0x100001, one
  // byte over 1 MiB. decode_header returns such a length as it is; the limit is enforced when a
  // frame is read.
  const std::uint8_t header[8] = {2, 0, 0, 0, 1, 0, 16, 0};
  EXPECT_EQ(decode_header(header).opcode, 2u);
  EXPECT_EQ(decode_header(header).length, 0x100001u);
  EXPECT_EQ(decode_payload("not json"), nullptr);
}

class ReadFrameTest : public ::testing::Test {
 protected:
  // Gives what read_frame makes of the peer's replies. The handshake is written first because the
  // peer replies to a frame it receives. An empty result stands for a failed connect as well as a
  // failed read.
  std::optional<Frame> read_after(std::vector<std::string> replies,
                                  std::chrono::milliseconds timeout = 5s) {
    FakeDiscord peer(path_, [replies](const PeerFrame&) { return replies; });
    // The captures live in the lambda object, not in the coroutine. That temporary lasts until the
    // end of this statement, and run_task returns the finished result within it, so `this` and
    // `timeout` stay valid across each co_await.
    return run_task([this, timeout]() -> runtime::Task<std::optional<Frame>> {
      auto connection = co_await IpcConnection::connect(path_);
      if (!connection) co_return std::nullopt;
      co_await connection->write_frame(kOpHandshake, handshake_payload("1"));
      co_return co_await connection->read_frame(timeout);
    }());
  }

  krvn::testing::TempHome home_;
  // Built from home_, so it must stay declared after it.
  std::filesystem::path path_ = home_.path() / "run" / "discord-ipc-0";
};

TEST_F(ReadFrameTest, Limits) {
  auto ok = read_after({raw_frame(1, std::string("garbage"))});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload, nullptr);  // not JSON is null, not a failure
  // Exactly 1 MiB is read; one byte more is refused before its payload.
  auto max = read_after({raw_frame(1, "\"" + std::string(kMaxFrameLength - 2, 'a') + "\"")});
  // The two quotes count towards the limit, hence kMaxFrameLength - 2 letters: the payload is a
  // complete JSON string of exactly the allowed size.
  ASSERT_TRUE(max);
  EXPECT_TRUE(max->payload.is_string());
  EXPECT_FALSE(read_after({raw_frame(1, std::string(kMaxFrameLength + 1, 'a'))}));
  // A short payload and the end of the stream, silence past the time-out.
  EXPECT_FALSE(read_after({raw_frame(1, std::string("{}")).substr(0, 9), "close"}));
  // The cut frame above keeps the 8 header bytes and one of its two payload bytes. Here the peer
  // sends nothing, and the short time-out spares the default 5 s.
  EXPECT_FALSE(read_after({}, 200ms));
}

class PresenceTaskTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the environment and the log are in place when the task starts.
  // The old_map line is there to be ignored.
  PresenceTaskTest() {
    home_.set_env("XDG_RUNTIME_DIR", (home_.path() / "run").string());
    std::filesystem::create_directories(game_);
    std::ofstream(game_ / "python.log") << "[SPACE] Loading space: spaces/old_map\n";
  }

  // The last timing is the deadline for a reply. The lambda copies the inputs because this method
  // returns while the task is still running.
  void start(std::string language = "en") {
    PresenceInputs inputs;
    inputs.app_id = "4242";
    inputs.install_dir = game_;
    inputs.language = std::move(language);
    inputs.pid = 77;
    inputs.site_url = "https://site.test";
    inputs.timings = {20ms, 300ms, 1s};
    runtime::spawn("presence", [inputs, cancel = cancel_]() { return presence_task(inputs, cancel); });
  }

  // The temporary stream closes at the end of the statement, so the text has reached the file when
  // this returns.
  void append(const std::string& text) {
    std::ofstream(game_ / "python.log", std::ios::app) << text;
  }

  // The commands the peer received, in order; the opcode filter leaves out the handshake, which
  // has opcode 0.
  static std::vector<common::Json> activities(const FakeDiscord& peer) {
    std::vector<common::Json> out;
    for (const auto& f : peer.frames()) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }

  // Nothing joins the task, so after the signal it gets 100 ms to stop while home_ still exists;
  // members are destroyed after this body.
  ~PresenceTaskTest() override {
    cancel_->set();
    std::this_thread::sleep_for(100ms);
  }

  krvn::testing::TempHome home_;
  std::filesystem::path game_ = home_.path() / "game";
  // Shared with the spawned task, which keeps the signal alive through its own copy.
  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
};

TEST_F(PresenceTaskTest, HandshakeThenActivityOnlyOnChange) {
  FakeDiscord peer(home_.path() / "run" / "discord-ipc-0", FakeDiscord::friendly);
  logging::CaptureForTest capture;
  start();
  ASSERT_TRUE(eventually([&] { return activities(peer).size() == 1; }));
  const auto frames = peer.frames();
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(frames[0].payload, (common::Json{{"client_id", "4242"}, {"v", 1}}));
  auto first = activities(peer)[0];
  EXPECT_EQ(first["cmd"], "SET_ACTIVITY");
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first["nonce"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["args"]["pid"], 77);
  // What the log held before the start is never looked at.
  EXPECT_EQ(first["args"]["activity"]["details"], "Starting the game");
  EXPECT_TRUE(capture.contains("discord presence: connected"));

  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(activities(peer).size(), 1u);  // nothing changed, nothing sent

  append("[SPACE] Loading space: spaces/05_prohorovka\n");
  ASSERT_TRUE(eventually([&] { return activities(peer).size() == 2; }));
  auto battle = activities(peer)[1];
  EXPECT_EQ(battle["args"]["activity"]["state"], "Prohorovka");
  EXPECT_NE(battle["nonce"], first["nonce"]);
  append("[SPACE] Loading space: spaces/hang");  // half a line: no change yet
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(activities(peer).size(), 2u);
  // Completes the half line to "spaces/hangar", so the reader has to keep the unfinished part
  // until its newline arrives.
  append("ar\n");
  ASSERT_TRUE(eventually([&] { return activities(peer).size() == 3; }));
  EXPECT_EQ(activities(peer)[2]["args"]["activity"]["details"], "In the garage");
}

TEST_F(PresenceTaskTest, ErrorRepliesAreLoggedAndNotResent) {
  FakeDiscord peer(home_.path() / "run" / "discord-ipc-0", [](const PeerFrame& frame) {
    if (frame.opcode == 0) return FakeDiscord::friendly(frame);
    // The first reply carries a foreign nonce and must be passed over; the second echoes the
    // command's own nonce and is its answer.
    return std::vector<std::string>{
        raw_frame(1, common::Json{{"evt", "OTHER"}, {"nonce", "someone else"}}),
        raw_frame(1, common::Json{{"evt", "ERROR"}, {"nonce", frame.payload["nonce"]},
                                  {"data", {{"message", "nope"}}}})};
  });
  logging::CaptureForTest capture;
  start();
  // Only the second reply has a "data" member, so this text shows that the task read on past the
  // foreign frame.
  ASSERT_TRUE(eventually([&] { return capture.contains("discord presence: {\"data\""); }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(activities(peer).size(), 1u);
}

TEST_F(PresenceTaskTest, RefusedHandshakeAndLostConnections) {
  // Atomic because the peer's handler counts while the test reads, and declared before the peer so
  // that it outlives the handler.
  std::atomic<int> commands{0};
  FakeDiscord refusing(home_.path() / "run" / "discord-ipc-0", [](const PeerFrame&) {
    return std::vector<std::string>{raw_frame(1, common::Json{{"evt", "ERROR"}})};
  });
  // The second socket closes on the first command, then behaves.
  FakeDiscord peer(home_.path() / "run" / "discord-ipc-1", [&commands](const PeerFrame& frame) {
    // The opcode is tested first, so handshakes are not counted. The first command finds 0 and
    // gets the closing frame; the second, after the reconnect, finds 1 and is answered normally.
    if (frame.opcode == 1 && commands++ == 0) {
      return std::vector<std::string>{raw_frame(2, common::Json{{"code", 1000}})};
    }
    return FakeDiscord::friendly(frame);
  });
  logging::CaptureForTest capture;
  start();
  ASSERT_TRUE(eventually([&] { return capture.contains("discord presence: connection lost"); }));
  EXPECT_TRUE(capture.contains("discord presence: handshake refused: {\"evt\":\"ERROR\"}"));
  // Reconnects after the pause and sends the activity again.
  ASSERT_TRUE(eventually([&] { return commands.load() == 2; }));
  // One connection was lost after its first command and one carried the repeated activity.
  EXPECT_EQ(peer.connections(), 2);
}

// A peer that streams frames without the awaited nonce: the reply's one deadline ends the
// wait while the stream goes on, instead of each frame granting another second.
TEST_F(PresenceTaskTest, AChattyPeerLosesTheConnectionAtTheReplysDeadline) {
  FakeDiscord peer(home_.path() / "run" / "discord-ipc-0", [](const PeerFrame& frame) {
    if (frame.opcode == 0) return FakeDiscord::friendly(frame);
    std::vector<std::string> stream;
    for (int i = 0; i < 600; ++i) {  // 6 s of chatter
      stream.push_back(raw_frame(1, common::Json{{"evt", "OTHER"}, {"nonce", "someone else"}}));
      stream.push_back("pause 10");
    }
    return stream;
  });
  logging::CaptureForTest capture;
  start();
  ASSERT_TRUE(eventually([&] { return activities(peer).size() == 1; }));
  const auto sent = std::chrono::steady_clock::now();
  // The deadline is 1 s; the chatter would last 6 s.
  ASSERT_TRUE(eventually([&] { return capture.contains("discord presence: connection lost"); }));
  // The bound leaves slack above the 1 s deadline yet stays well below the 6 s of chatter, so
  // waiting for the stream to run out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
}

// The game's end is seen inside the wait for a reply: the task closes at once rather than
// after the peer's deadline.
TEST_F(PresenceTaskTest, TheGamesEndIsSeenWhileAReplyIsAwaited) {
  FakeDiscord peer(home_.path() / "run" / "discord-ipc-0", [](const PeerFrame& frame) {
    if (frame.opcode == 0) return FakeDiscord::friendly(frame);
    return std::vector<std::string>{};  // never answers the command
  });
  // Set up by hand instead of through start(), whose 1 s reply deadline could close the connection
  // by itself. With 30 s, a prompt close can be put down to the cancel signal.
  PresenceInputs inputs;
  inputs.app_id = "4242";
  inputs.install_dir = game_;
  inputs.language = "en";
  inputs.timings = {20ms, 300ms, 30s};
  runtime::spawn("presence",
                 [inputs, cancel = cancel_]() { return presence_task(inputs, cancel); });
  ASSERT_TRUE(eventually([&] { return activities(peer).size() == 1; }));
  // Gives the task time to settle into waiting for the reply before the signal is set.
  std::this_thread::sleep_for(100ms);
  cancel_->set();
  ASSERT_TRUE(eventually([&] { return peer.ended() == 1; })) << "still waiting for the reply";
}

TEST_F(PresenceTaskTest, NoDiscordNoNoise) {
  logging::CaptureForTest capture;
  start();
  std::this_thread::sleep_for(200ms);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("discord presence"), std::string::npos) << line;
  // The task is still running and trying, so a peer that appears after the game's start is found
  // and gets the activity.
  FakeDiscord late(home_.path() / "run" / "discord-ipc-0", FakeDiscord::friendly);
  ASSERT_TRUE(eventually([&] { return activities(late).size() == 1; }));
}

}  // namespace
}  // namespace krvn::game
