// The game bridge over 127.0.0.1 with a fake game: the bridge file, the hello, the requests,
// the pushed lines, replacement and silence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include "common/fs.hpp"
#include "logging/log_capture.hpp"
#include "testing/game_peer.hpp"
#include "testing/sanitizers.hpp"
#include "testing/temp_home.hpp"
#include "voice/bridge/bridge.hpp"
#include "voice_fakes.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>

namespace krvn::voice {
namespace {

using namespace std::chrono_literals;
using testing::GamePeer;

VoiceTimings quick_bridge(Ms idle = 2000ms) {
  VoiceTimings t;
  t.bridge_idle = idle;
  t.link_grace = 300ms;
  t.mic_test_limit = 300ms;
  return t;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class Bridge : public ::testing::Test {
 protected:
  void start(VoiceTimings timings = quick_bridge(), std::vector<std::filesystem::path> paths = {}) {
    bridge = std::make_shared<BridgeShared>(std::string(32, 'a'), timings);
    bridge->secret = "0123456789abcdef0123456789abcdef";
    auto shared = bridge;
    auto ctl = control;
    runtime::spawn("bridge_listener", [shared, ctl, paths]() {
      return bridge_listener(paths, shared, ctl);
    });
    ASSERT_TRUE(eventually([&] { return bridge->port.load() != 0; }));
  }
  void TearDown() override {
    if (bridge) close_bridge(*bridge);
  }
  std::string hello(int v, std::optional<std::uint64_t> dbid = 1001) const {
    std::string line = R"({"t":"hello","v":)" + std::to_string(v) + R"(,"secret":")" + bridge->secret + '"';
    if (dbid) line += R"(,"dbid":)" + std::to_string(*dbid);
    return line + R"(,"nick":"Tanker"})";
  }
  // A game that passed its hello at `v`; the lines the greeting brought are checked here.
  std::unique_ptr<GamePeer> greeted(int v, std::optional<std::uint64_t> dbid = 1001) {
    auto game = std::make_unique<GamePeer>(bridge->port.load());
    EXPECT_TRUE(game->send_line(hello(v, dbid)));
    EXPECT_EQ(game->read_line(), welcome_line(v >= 2 ? 2 : 1));
    return game;
  }

  std::shared_ptr<test::RecordingControl> control = std::make_shared<test::RecordingControl>();
  std::shared_ptr<BridgeShared> bridge;
};

constexpr std::string_view kIdleState =
    R"({"t":"state","connected":false,"channel":"","members":[],"self_mute":false,"deaf":false,"mode":"ptt"})";
constexpr std::string_view kIdleState2Off =
    R"({"t":"state","connected":false,"enabled":false,"channel":"","members":[],"self_mute":false,"deaf":false,"mode":"ptt"})";
constexpr std::string_view kIdleState2On =
    R"({"t":"state","connected":false,"enabled":true,"channel":"","members":[],"self_mute":false,"deaf":false,"mode":"ptt"})";

TEST_F(Bridge, WritesTheBridgeFileOwnerOnlyAndRemovesItAtClose) {
  testing::TempHome home;
  const auto install = home.path() / "game";
  std::filesystem::create_directories(install);
  const auto file = install / "krvn_voice.json";
  start(quick_bridge(), {file});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  auto text = common::read_file(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"v":1,"port":)" + std::to_string(bridge->port.load()) + R"(,"secret":")" +
                       bridge->secret + R"(","pid":)" + std::to_string(::getpid()) + "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(install / "krvn_voice.json.tmp"));

  // A rewrite for another folder removes the old file; a path that cannot be written is not
  // remembered, and close removes what was written.
  const auto other = home.path() / "other" / "krvn_voice.json";
  std::filesystem::create_directories(other.parent_path());
  const auto missing = home.path() / "nowhere" / "krvn_voice.json";
  {
    logging::CaptureForTest log("warn");
    write_voice_bridge_file(*bridge, {other, missing});
    EXPECT_TRUE(log.contains("voice bridge: cannot write " + missing.string() + ": "));
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(bridge->written_files.get(), std::vector<std::filesystem::path>{other});
  close_bridge(*bridge);
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(Bridge, AWriteBeforeTheBridgeListensTouchesNothing) {
  testing::TempHome home;
  BridgeShared idle(std::string(32, 'b'), quick_bridge());
  const auto kept = home.path() / "krvn_voice.json";
  std::ofstream(kept) << "old";
  idle.written_files.set({kept});
  write_voice_bridge_file(idle, {home.path() / "new.json"});
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "new.json"));
  EXPECT_EQ(idle.written_files.get(), std::vector<std::filesystem::path>{kept});
}

TEST_F(Bridge, ConnectionsWithoutAValidHelloAreClosed) {
  start(quick_bridge(400ms));
  const std::string wrong = R"({"t":"hello","v":2,"secret":"0123456789abcdef0123456789abcdeX"})";
  const std::string short_secret = R"({"t":"hello","v":2,"secret":"0123"})";
  struct Case {
    const char* name;
    std::optional<std::string> first;  // nothing: the game stays silent
  };
  const Case cases[] = {
      {"silent", std::nullopt},
      {"wrong secret", wrong},
      {"short secret", short_secret},
      {"no secret", R"({"t":"hello","v":2})"},
      {"ping first", R"({"t":"ping"})"},
      {"not json", "hello"},
  };
  for (const Case& c : cases) {
    logging::CaptureForTest log("info");
    GamePeer game(bridge->port.load());
    if (c.first) {
      ASSERT_TRUE(game.send_line(*c.first));
    }
    EXPECT_EQ(game.read_line(2s), std::nullopt) << c.name;  // no pong, no welcome: closed
    EXPECT_TRUE(game.closed_within(2s)) << c.name;
    EXPECT_TRUE(eventually([&] { return log.contains("voice bridge: connection without a valid hello closed"); }))
        << c.name;
  }
  EXPECT_TRUE(control->take().empty());
}

// A connection's queue is waited on beside its socket and its idle timer. When another
// branch wins just as a line is pushed, the pop is already woken but has not run yet: the
// line must stay queued for the next pop, not vanish with the losing branch's result.
TEST(BridgeQueue, ALinePushedAsAnotherBranchWinsStaysQueued) {
  using namespace asio::experimental::awaitable_operators;
  ConnQueue queue;
  auto run = asio::co_spawn(
      runtime::strand(),
      [&]() -> runtime::Task<std::vector<std::string>> {
        // Like a socket that turns readable: it resumes from the runtime, the push wakes the
        // waiting pop, and this branch completes before the pop gets to run.
        auto readable_with_a_push = [&]() -> runtime::Task<void> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          queue.push({ConnEvent::Kind::Outgoing, "speaking"});
        };
        auto raced = co_await (queue.pop() || readable_with_a_push());
        std::vector<std::string> got;
        if (raced.index() == 0 && std::get<0>(raced)) got.push_back(std::get<0>(raced)->text);
        queue.close();
        while (auto event = co_await queue.pop()) got.push_back(event->text);
        co_return got;
      },
      asio::use_future);
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.get(), std::vector<std::string>{"speaking"});
}

// Every line the game sends cancels the writer's wait on its queue. A line pushed from another
// thread just as the writer goes back to its queue must still wake it, not wait for the next
// push: the producer pushes at a spread of moments around the start of each pop.
TEST(BridgeQueue, APushAsTheWriterReturnsToItsQueueWakesIt) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kRounds = 2000;
  ConnQueue queue;
  std::atomic<int> round{-1};
  std::atomic<int> spun{0};
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (round.load() < i) {
      }
      for (int spin = 0; spin < (i % 40) * 25; ++spin) {
        spun.fetch_add(1, std::memory_order_relaxed);
      }
      queue.push({ConnEvent::Kind::Outgoing, std::to_string(i)});
    }
  });
  auto run = asio::co_spawn(
      runtime::strand(),
      [&]() -> runtime::Task<int> {
        asio::steady_timer limit(co_await asio::this_coro::executor);
        auto line_from_the_game = []() -> runtime::Task<void> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        };
        for (int i = 0; i < kRounds; ++i) {
          (void)co_await (queue.pop() || line_from_the_game());
          round.store(i);
          limit.expires_after(5s);
          auto got = co_await (queue.pop() ||
                               limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
          if (got.index() != 0 || !std::get<0>(got) || std::get<0>(got)->text != std::to_string(i)) {
            co_return i;
          }
        }
        co_return kRounds;
      },
      asio::use_future);
  const bool finished = run.wait_for(60s) == std::future_status::ready;
  round.store(kRounds);
  producer.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(run.get(), kRounds) << "the round whose line waited for the limit";
}

TEST(BridgePeers, OnlyThisMachinesAddressesMayConnect) {
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.255.1.2", true},  {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},    {"192.168.1.20", false},
      {"0.0.0.0", false},         {"128.0.0.1", false},   {"::ffff:10.0.0.1", false},
      {"fe80::1", false},         {"::", false},          {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_peer(asio::ip::make_address(c.address)), c.accepted) << c.address;
  }
}

TEST_F(Bridge, LevelOneGameTakesTheLinkAtOnceAndIsServed) {
  start();
  logging::CaptureForTest log("info");
  auto game = greeted(1);
  EXPECT_EQ(game->read_line(), kIdleState);
  ASSERT_TRUE(control->wait_call("link 1"));
  EXPECT_TRUE(log.contains("voice bridge: game connected"));

  ASSERT_TRUE(game->send_line(R"({"t":"ping","x":[1,2]})"));
  EXPECT_EQ(game->read_line(), pong_line());
  ASSERT_TRUE(game->send_line(R"(["ping"])"));
  EXPECT_EQ(game->read_line(), pong_line());
  ASSERT_TRUE(game->send_line(R"({"t":"ptt","on":true})"));
  ASSERT_TRUE(game->send_line(R"({"t":"ptt"})"));
  // Level-2 requests from a level-1 game do nothing and get no answer.
  ASSERT_TRUE(game->send_line(R"({"t":"test","on":true})"));
  ASSERT_TRUE(game->send_line(R"({"t":"devices"})"));
  ASSERT_TRUE(game->send_line(R"({"t":"settings","mic":50})"));
  ASSERT_TRUE(game->send_line(R"({"t":"mute_user","dbid":5})"));
  ASSERT_TRUE(game->send_line(R"({"t":"mute_user","dbid":5,"on":false})"));
  ASSERT_TRUE(game->send_line(R"({"t":"mute_user","on":true})"));
  ASSERT_TRUE(game->send_line(R"({"t":"ping"})"));
  EXPECT_EQ(game->read_line(), pong_line());
  EXPECT_EQ(control->take(), (std::vector<std::string>{"link 1", "ptt 1", "ptt 0", "mute 5 1", "mute 5 0"}));

  // Pushed lines reach the current game; a state line the same as the last is not repeated.
  push_to_game(*bridge, speaking_line(77, true));
  push_to_game(*bridge, devices_line({"Mic"}, "Mic"), 2);  // level 2 only
  send_bridge_state(*bridge);
  push_to_game(*bridge, speaking_line(77, false));
  EXPECT_EQ(game->read_line(), R"({"t":"speaking","dbid":77,"on":true})");
  EXPECT_EQ(game->read_line(), R"({"t":"speaking","dbid":77,"on":false})");
}

TEST_F(Bridge, LevelTwoGameStartsDisabledAndSwitchesVoiceOn) {
  start();
  auto game = greeted(7);  // v 7 is answered with level 2
  EXPECT_EQ(game->read_line(), kIdleState2Off);
  ASSERT_TRUE(game->send_line(R"({"t":"settings","enabled":true,"out":-3,"mic":150,"input":""})"));
  EXPECT_EQ(game->read_line(), kIdleState2On);
  ASSERT_TRUE(control->wait_call("link 1"));
  ASSERT_TRUE(game->send_line(R"({"t":"settings","mic":"50"})"));  // invalid: ignored
  ASSERT_TRUE(game->send_line(R"({"t":"settings","mic":50.5})"));
  ASSERT_TRUE(game->send_line(R"({"t":"devices"})"));
  ASSERT_TRUE(game->send_line(R"({"t":"test","on":true})"));
  ASSERT_TRUE(control->wait_call("test 0"));  // the test ends by itself at its limit
  EXPECT_EQ(control->take(), (std::vector<std::string>{"settings  0 100", "link 1", "settings - - 50",
                                                       "devices", "test 1", "test 0"}));
  push_to_game(*bridge, devices_line({"Mic A", "Mic B"}, "Mic B"), 2);
  EXPECT_EQ(game->read_line(), R"({"t":"devices","input":["Mic A","Mic B"],"current":"Mic B"})");
}

// Tests started and stopped faster than their limit: one timer task runs them all, and the
// test still ends at the limit after the last start. The same for grace periods of games that
// come and go.
TEST_F(Bridge, RestartedTimersKeepOneTaskAndEndAtTheLimitAfterTheLastStart) {
  start();  // both limits 300 ms
  auto game = greeted(2);
  EXPECT_EQ(game->read_line(), kIdleState2Off);
  std::string burst;
  for (int i = 0; i < 4000; ++i) burst += i % 2 ? "{\"t\":\"test\",\"on\":false}\n" : "{\"t\":\"test\",\"on\":true}\n";
  burst += "{\"t\":\"test\",\"on\":true}\n{\"t\":\"ping\"}\n";
  ASSERT_TRUE(game->send_raw(burst));
  EXPECT_EQ(game->read_line(), pong_line());
  const auto last_start = std::chrono::steady_clock::now();
  EXPECT_LE(bridge->mic_test_tasks.load(), 1);
  ASSERT_TRUE(control->wait_for([](const auto& calls) { return calls.size() == 4002; }));
  EXPECT_EQ(control->take().back(), "test 0");
  EXPECT_GE(std::chrono::steady_clock::now() - last_start, bridge->mic_test_limit - 50ms);
  EXPECT_TRUE(eventually([&] { return bridge->mic_test_tasks.load() == 0; }));

  // Games that take the link and go, each starting a grace period.
  ASSERT_TRUE(game->send_line(R"({"t":"settings","enabled":true})"));
  ASSERT_TRUE(control->wait_call("link 1"));
  game.reset();
  for (int i = 0; i < 30; ++i) {
    auto next = greeted(2);
    EXPECT_TRUE(next->read_line().has_value());
  }
  EXPECT_LE(bridge->grace_tasks.load(), 1);
  ASSERT_TRUE(control->wait_call("link 0"));
  EXPECT_TRUE(eventually([&] { return bridge->grace_tasks.load() == 0; }));
}

TEST_F(Bridge, AnAccountMismatchIsToldButTheGameIsStillServed) {
  start();
  auto game = greeted(2, std::nullopt);
  EXPECT_EQ(game->read_line(), error_line());
  EXPECT_EQ(game->read_line(), kIdleState2Off);
  ASSERT_TRUE(game->send_line(R"({"t":"ptt","on":true})"));  // no effect
  ASSERT_TRUE(game->send_line(R"({"t":"settings","enabled":true})"));  // does not hold the link
  ASSERT_TRUE(game->send_line(R"({"t":"mute_user","dbid":7})"));
  ASSERT_TRUE(game->send_line(R"({"t":"ping"})"));
  EXPECT_EQ(game->read_line(), pong_line());
  EXPECT_EQ(control->take(), (std::vector<std::string>{"settings - - -", "mute 7 1"}));
}

TEST_F(Bridge, LinesAreLimitedTo4096BytesAndMustBeUtf8) {
  start();
  auto game = greeted(1);
  EXPECT_EQ(game->read_line(), kIdleState);
  // 4096 bytes before the line feed: read (and ignored, being no known message).
  const std::string fits = R"({"t":"x","pad":")" + std::string(4096 - 18, 'a') + "\"}";
  ASSERT_EQ(fits.size(), 4096u);
  ASSERT_TRUE(game->send_line(fits));
  ASSERT_TRUE(game->send_raw("{\"t\":\"ping\"}\r\n"));
  EXPECT_EQ(game->read_line(), pong_line());
  ASSERT_TRUE(game->send_line(fits + " "));  // 4097 bytes
  EXPECT_TRUE(game->closed_within(2s));

  auto second = greeted(1);
  EXPECT_EQ(second->read_line(), kIdleState);
  ASSERT_TRUE(second->send_raw("{\"t\":\"\xff\"}\n"));
  EXPECT_TRUE(second->closed_within(2s));
}

TEST_F(Bridge, ASecondGameReplacesTheFirstWithoutDroppingTheLink) {
  start();
  logging::CaptureForTest log("info");
  auto first = greeted(2);
  EXPECT_EQ(first->read_line(), kIdleState2Off);
  ASSERT_TRUE(first->send_line(R"({"t":"settings","enabled":true})"));
  EXPECT_EQ(first->read_line(), kIdleState2On);
  ASSERT_TRUE(control->wait_call("link 1"));

  auto second = greeted(2);
  // It inherits the voice switch of the connection it replaced.
  EXPECT_EQ(second->read_line(), kIdleState2On);
  EXPECT_TRUE(first->closed_within(2s));
  EXPECT_TRUE(eventually([&] { return log.contains("voice bridge: game connection replaced"); }));
  EXPECT_TRUE(eventually([&] { return log.contains("voice bridge: game disconnected"); }));
  // The first one's end leaves the second current.
  ASSERT_TRUE(second->send_line(R"({"t":"ping"})"));
  EXPECT_EQ(second->read_line(), pong_line());
  push_to_game(*bridge, speaking_line(3, true));
  EXPECT_EQ(second->read_line(), speaking_line(3, true));
  std::this_thread::sleep_for(500ms);  // past the grace period
  EXPECT_EQ(control->take(), (std::vector<std::string>{"settings - - -", "link 1", "ptt 0"}));
}

TEST_F(Bridge, ASilentGameIsClosedAndTrafficKeepsItOpen) {
  start(quick_bridge(600ms));
  logging::CaptureForTest log("info");
  auto game = greeted(1);
  EXPECT_EQ(game->read_line(), kIdleState);
  // A line every 300 ms, an invalid one among them, keeps it open well past the limit.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(game->send_line(i == 2 ? "not json" : R"({"t":"nothing"})"));
  }
  // Pushed lines are no traffic from the game.
  push_to_game(*bridge, speaking_line(1, true));
  EXPECT_EQ(game->read_line(), speaking_line(1, true));
  EXPECT_TRUE(game->closed_within(3s));
  EXPECT_TRUE(log.contains("voice bridge: no traffic, closing"));
  // The holder left and nobody came back: the grace period ends the link.
  ASSERT_TRUE(control->wait_call("link 0"));
  EXPECT_EQ(control->take(), (std::vector<std::string>{"link 1", "ptt 0", "link 0"}));
}

TEST_F(Bridge, AReplacedGameWithQueuedPressesLeavesPushToTalkToItsSuccessor) {
  start();
  auto first = greeted(1);
  EXPECT_EQ(first->read_line(), kIdleState);
  ASSERT_TRUE(control->wait_call("link 1"));
  // A backlog of releases the first connection has not come to when the second game arrives.
  std::string burst;
  for (int i = 0; i < 50000; ++i) burst += "{\"t\":\"ptt\",\"on\":false}\n";
  std::thread flood([&] { (void)first->send_raw(burst); });  // fails once the first is closed
  auto second = greeted(1);
  EXPECT_EQ(second->read_line(), kIdleState);
  ASSERT_TRUE(second->send_line(R"({"t":"ptt","on":true})"));
  EXPECT_TRUE(first->closed_within(10s));
  flood.join();
  ASSERT_TRUE(second->send_line(R"({"t":"ping"})"));
  EXPECT_EQ(second->read_line(), pong_line());
  std::vector<std::string> ptt;
  for (auto& call : control->take()) {
    if (call.starts_with("ptt ")) ptt.push_back(call);
  }
  ASSERT_FALSE(ptt.empty());
  EXPECT_EQ(ptt.back(), "ptt 1") << ptt.size() << " ptt calls";
}

// A game that sends its hello and then nothing but pings, as fast as the socket takes them,
// and never reads an answer.
class PingFlood {
 public:
  PingFlood(std::uint16_t port, const std::string& hello) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval limit{0, 100000};  // a blocked send comes back to look at the stop flag
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string lines = hello + "\n";
    while (lines.size() < 65536) lines += "{\"t\":\"ping\"}\n";
    thread_ = std::thread([this, lines] {
      const std::string pings = lines.substr(lines.find('\n') + 1);
      const std::string* next = &lines;
      std::size_t at = 0;
      while (!stop_.load()) {
        const ssize_t n = ::send(fd_, next->data() + at, next->size() - at, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) break;
        sent_ += static_cast<std::size_t>(n);
        at += static_cast<std::size_t>(n);
        if (at == next->size()) next = &pings, at = 0;
      }
    });
  }
  ~PingFlood() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t sent() const { return sent_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// The bar: under 100 MB of growth of the live heap between 10 s and 25 s of the flood. A
// launcher that reads ahead of its loop grows by hundreds of megabytes a second here; the test
// gives up on it at 1 GB so that a shared machine keeps its memory. The heap's figure, not the
// resident size: AddressSanitizer keeps freed blocks resident in its quarantine (256 MB), which
// on a loaded machine fills well after 10 s and grew the resident size past the bar.
TEST_F(Bridge, APingFloodThatIsNeverReadKeepsTheMemoryFlat) {
  start(quick_bridge(60s));
  const std::size_t at_start = krvn::testing::live_heap_bytes();
  std::size_t at_10 = 0, at_25 = 0;
  {
    PingFlood game(bridge->port.load(), hello(1));
    const auto began = std::chrono::steady_clock::now();
    for (auto t = 0ms; t <= 25s; t += 100ms) {
      std::this_thread::sleep_until(began + t);
      const std::size_t now = krvn::testing::live_heap_bytes();
      if (t == 10s) at_10 = now;
      if (t == 25s) at_25 = now;
      if (now > at_start + (1u << 30)) {
        ADD_FAILURE() << "grew by " << (now - at_start) / 1048576 << " MB within " << t.count()
                      << " ms (" << game.sent() / 1048576
                      << " MB sent; at 10 s: " << at_10 / 1048576 << " MB)";
        return;
      }
    }
    std::printf("ping flood: live heap %zu MB at 0 s, %zu MB at 10 s, %zu MB at 25 s; %zu MB sent\n",
                at_start / 1048576, at_10 / 1048576, at_25 / 1048576, game.sent() / 1048576);
  }
  EXPECT_LT(at_25, at_10 + 100u * 1048576);
}

}  // namespace
}  // namespace krvn::voice
