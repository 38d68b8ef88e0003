// A game that sends one kind of line as fast as the socket takes it, through a real bridge
// connection of a real hub: the launcher's memory stays level, at most one task and one device
// command of each kind are alive, and the runtime keeps answering. KRVN_FLOOD_SECONDS sets how
// long each kind floods (the long run by hand: 25).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "logging/log_capture.hpp"
#include "testing/sanitizers.hpp"
#include "voice/net/hub.hpp"
#include "voice_fakes.hpp"

namespace krvn::voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::duration flood_time() {
  const char* set = std::getenv("KRVN_FLOOD_SECONDS");
  const int seconds = set != nullptr ? std::atoi(set) : 0;
  return seconds > 0 ? Clock::duration(std::chrono::seconds(seconds)) : Clock::duration(3s);
}

// A game on its own socket: a thread sends `line(i)` for i = 0, 1, ... as fast as the socket
// takes them; another reads and drops whatever comes back, unless `reads` is false.
class FloodGame {
 public:
  FloodGame(std::uint16_t port, const std::string& hello, std::function<std::string(std::uint64_t)> line,
            bool reads = true)
      : line_(std::move(line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // What the game's own kernel holds, both ways, is the game's; kept small, the launcher's
    // share of a flood shows alone, and a game that reads nothing fills it at once. Set before
    // the connection, so the receive window never grows past it (left alone, it grows to
    // megabytes on the loopback, which a slow build takes longer than the test to fill).
    const int buffer = 65536;
    if (fd_ >= 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval limit{0, 100000};  // a blocked call comes back to look at the stop flag
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sender_ = std::thread([this, first = hello + "\n"] { send_all(first); });
    if (reads) reader_ = std::thread([this] { read_all(); });
  }
  ~FloodGame() { stop(); }
  void stop() {
    stop_.store(true);
    if (sender_.joinable()) sender_.join();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  std::uint64_t lines() const { return lines_.load(); }
  // The launcher closed the connection.
  bool closed() const { return closed_.load(); }

 private:
  void send_all(std::string batch) {
    std::size_t at = 0;
    while (!stop_.load()) {
      if (at == batch.size()) {
        batch.clear();
        at = 0;
        for (int k = 0; k < 64; ++k) {
          batch += line_(next_++);
          batch += '\n';
        }
        lines_.store(next_);
      }
      const ssize_t n = ::send(fd_, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        closed_.store(true);
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  }
  void read_all() {
    std::array<char, 65536> buffer{};
    while (!stop_.load()) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        closed_.store(true);
        return;
      }
    }
  }

  std::function<std::string(std::uint64_t)> line_;
  int fd_ = -1;
  std::uint64_t next_ = 0;
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<bool> stop_{false}, closed_{false};
  std::thread sender_, reader_;
};

bool flood_soon(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// How long a task posted to the runtime waits for its turn.
Clock::duration runtime_answer() {
  std::promise<void> ran;
  auto done = ran.get_future();
  const auto asked = Clock::now();
  asio::post(runtime::strand(), [&ran] { ran.set_value(); });
  done.wait_for(10s);
  return Clock::now() - asked;
}

struct Figures {
  std::size_t at_mark = 0, at_end = 0;
  int grace_tasks = 0, mic_test_tasks = 0, device_list_tasks = 0;
  std::size_t pending[5] = {};  // device commands by kind
  std::size_t game_queue = 0, muted = 0;
  Clock::duration slowest_answer{};
};

class BridgeFlood : public ::testing::Test {
 protected:
  static VoiceTimings timings() {
    VoiceTimings t;
    t.bridge_idle = 2s;
    t.link_grace = 500ms;
    t.mic_test_limit = 500ms;
    t.device_list_wait = 500ms;
    return t;
  }
  void start() {
    hub = std::make_shared<VoiceHub>(std::make_shared<test::FakeProvider>(), timings());
    auto shared = hub;
    runtime::spawn("bridge_listener", [shared]() { return bridge_listener({}, shared->bridge, shared); });
    runtime::spawn("voice_state_forwarder", [shared]() { return voice_state_forwarder(shared); });
    runtime::spawn("audio_event_forwarder", [shared]() { return audio_event_forwarder(shared); });
    ASSERT_TRUE(flood_soon([&] { return hub->bridge->port.load() != 0; }));
  }
  void TearDown() override {
    if (hub) voice_shutdown(*hub);
  }
  std::string hello() const {
    return R"({"t":"hello","v":2,"secret":")" + hub->bridge->secret + R"(","dbid":1001,"nick":"Tanker"})";
  }
  std::size_t game_queue() {
    return hub->bridge->link.update([](LinkState& link) -> std::size_t {
      return link.current ? link.current->queue->size() : 0;
    });
  }
  // One look at every bound, kept at its highest.
  void sample(Figures& f) {
    f.grace_tasks = std::max(f.grace_tasks, hub->bridge->grace_tasks.load());
    f.mic_test_tasks = std::max(f.mic_test_tasks, hub->bridge->mic_test_tasks.load());
    f.device_list_tasks = std::max(f.device_list_tasks, hub->device_list_tasks());
    for (int kind = 0; kind < 5; ++kind) {
      const std::size_t n = hub->devices->count_if([kind](const DeviceCommand& c) {
        return static_cast<int>(c.kind) == kind;
      });
      f.pending[kind] = std::max(f.pending[kind], n);
    }
    f.game_queue = std::max(f.game_queue, game_queue());
    f.muted = std::max(f.muted, hub->muted.update([](MutedAccounts& m) { return m.size(); }));
  }

  std::shared_ptr<VoiceHub> hub;
};

TEST_F(BridgeFlood, EveryKindOfLineIsBoundedWhileAGameFloodsIt) {
  struct Row {
    const char* kind;
    std::function<std::string(std::uint64_t)> line;
  };
  const Row rows[] = {
      {"hello", [this](std::uint64_t) { return hello(); }},
      {"ptt", [](std::uint64_t i) { return i % 2 ? R"({"t":"ptt","on":false})" : R"({"t":"ptt","on":true})"; }},
      {"ping", [](std::uint64_t) { return std::string(R"({"t":"ping"})"); }},
      {"test", [](std::uint64_t i) { return i % 2 ? R"({"t":"test","on":false})" : R"({"t":"test","on":true})"; }},
      {"devices", [](std::uint64_t) { return std::string(R"({"t":"devices"})"); }},
      {"settings",
       [](std::uint64_t i) {
         return R"({"t":"settings","enabled":)" + std::string(i % 2 ? "false" : "true") + R"(,"input":"Mic )" +
                std::to_string(i) + R"(","out":)" + std::to_string(i % 101) + R"(,"mic":)" +
                std::to_string(i % 101) + "}";
       }},
      {"mute_user",
       [](std::uint64_t i) { return R"({"t":"mute_user","dbid":)" + std::to_string(1'000'000 + i) + "}"; }},
      {"unknown", [](std::uint64_t i) { return R"({"t":"x)" + std::to_string(i) + R"("})"; }},
      {"invalid", [](std::uint64_t i) { return "not json " + std::to_string(i); }},
  };
  const Clock::duration length = flood_time();
  const Clock::duration mark = std::min<Clock::duration>(10s, length / 2);
  // A few MB over the rest of the run: a queue or a set that a line kind feeds grows by tens.
  constexpr std::size_t kGrowthBar = 4u << 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    start();
    Figures f;
    std::uint64_t sent = 0;
    {
      FloodGame game(hub->bridge->port.load(), hello(), row.line);
      const auto began = Clock::now();
      bool marked = false;
      while (Clock::now() - began < length) {
        std::this_thread::sleep_for(50ms);
        sample(f);
        if (!marked && Clock::now() - began >= mark) {
          f.at_mark = krvn::testing::live_heap_bytes();
          marked = true;
        }
        f.slowest_answer = std::max(f.slowest_answer, runtime_answer());
      }
      f.at_end = krvn::testing::live_heap_bytes();
      EXPECT_FALSE(game.closed()) << "a game that reads and talks is kept";
      sent = game.lines();
    }
    const auto growth = static_cast<long long>(f.at_end) - static_cast<long long>(f.at_mark);
    std::printf("flood %-9s %10llu lines  growth %+8.2f MB  tasks grace %d mic_test %d device_list %d  "
                "pending active %zu select %zu list %zu  game queue %zu  muted %zu  slowest answer %lld ms\n",
                row.kind, static_cast<unsigned long long>(sent), growth / 1048576.0, f.grace_tasks,
                f.mic_test_tasks, f.device_list_tasks, f.pending[0], f.pending[1], f.pending[2], f.game_queue,
                f.muted, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(f.slowest_answer).count()));
    EXPECT_LT(growth, static_cast<long long>(kGrowthBar));
    EXPECT_LE(f.grace_tasks, 1);
    EXPECT_LE(f.mic_test_tasks, 1);
    EXPECT_LE(f.device_list_tasks, 1);
    for (std::size_t n : f.pending) EXPECT_LE(n, 1u);
    EXPECT_LE(f.game_queue, kGameQueueLimit);
    EXPECT_LE(f.muted, MutedAccounts::kAbsentLimit);
    EXPECT_LT(f.slowest_answer, 1s);
    // Once the game has gone, what the sockets still held is handled (the figure printed;
    // a backlog of the launcher's own would grow with the flood's length), and nothing of it
    // stays alive past its timers.
    const auto gone = Clock::now();
    EXPECT_TRUE(flood_soon([&] {
      return !hub->bridge->link.update([](LinkState& link) { return link.current.has_value(); });
    }, 30s));
    const auto drained = Clock::now() - gone;
    EXPECT_TRUE(flood_soon([&] {
      return hub->bridge->grace_tasks.load() + hub->bridge->mic_test_tasks.load() +
                 hub->device_list_tasks() == 0;
    }, 3s));
    std::printf("flood %-9s drained %lld ms after the game went\n", row.kind,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(drained).count()));
    voice_shutdown(*hub);
    hub.reset();
  }
}

// A game that stops reading while lines are pushed to it: what waits for it is bounded, and
// once a write has waited for the idle limit the game is dropped, even though it keeps talking.
TEST_F(BridgeFlood, AGameThatReadsNothingIsDroppedAtTheIdleLimit) {
  logging::CaptureForTest log("info");
  start();
  FloodGame game(hub->bridge->port.load(), hello(),
                 [](std::uint64_t) { return std::string(R"({"t":"ping"})"); }, false);
  ASSERT_TRUE(flood_soon([&] {
    return hub->bridge->link.update([](LinkState& link) { return link.current.has_value(); });
  }));
  std::size_t most = 0;
  const auto began = Clock::now();
  while (!game.closed() && Clock::now() - began < 40s) {
    for (int i = 0; i < 200; ++i) hub->emit_speaking(7, i % 2 == 0);
    most = std::max(most, game_queue());
    std::this_thread::sleep_for(5ms);
  }
  const auto took = Clock::now() - began;
  EXPECT_TRUE(game.closed());
  EXPECT_GE(took, timings().bridge_idle);  // the buffers fill first, then the limit runs
  EXPECT_LE(most, kGameQueueLimit);
  EXPECT_TRUE(log.contains("voice bridge: game not reading, closing")) << [&] {
    std::string out;
    for (const auto& line : log.lines()) {
      if (line.find("voice bridge") != std::string::npos) out += line + "\n";
    }
    return out;
  }();
  EXPECT_TRUE(flood_soon([&] {
    return !hub->bridge->link.update([](LinkState& link) { return link.current.has_value(); });
  }));
}

}  // namespace
}  // namespace krvn::voice
