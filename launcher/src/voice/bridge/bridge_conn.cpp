// One game connection: the hello within the idle limit, the account check, the greeting, then
// the game's requests and the lines queued for it until silence, replacement or shutdown.
#include <openssl/crypto.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <deque>

#include "logging/logging.hpp"
#include "voice/bridge/bridge.hpp"

namespace krvn::voice {
namespace {

constexpr std::string_view kBridgeConnTarget = "krvn_launcher_lib::voice::bridge";
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Fields = std::vector<logging::LogField>;
using Clock = std::chrono::steady_clock;
using EK = ConnEvent::Kind;
constexpr int kGameSocketBuffer = 65536;

// Same length and the same bytes, every byte visited whatever the first difference.
bool secret_matches(std::string_view expected, std::string_view got) {
  if (expected.size() != got.size()) return false;
  return CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

// The game's lines, read only when the connection's loop is ready for the next one: a game
// that sends faster than it is served is held back by its own socket, never by the launcher's
// memory. At most one read (4096 bytes) of lines waits here.
class LineSource {
 public:
  explicit LineSource(tcp::socket& socket) : socket_(socket) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  std::optional<std::string> take() {
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // The stream ended or turned invalid, and every line before that was taken.
  bool ended() const { return ended_ && lines_.empty(); }
  // A line or the end is waiting to be taken.
  bool pending() const { return !lines_.empty() || ended_; }
  // Completes when the socket has bytes, its end or an error to read; abandoning it loses nothing.
  runtime::Task<void> readable() {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // What the socket holds, without waiting.
  void read() {
    std::array<char, 4096> buffer{};
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    std::vector<std::string> got;
    bool valid = true;
    if (n > 0) valid = splitter_.feed({buffer.data(), n}, got);
    for (auto& line : got) lines_.push_back(std::move(line));
    if (!valid) {
      ended_ = true;
    } else if (ec) {
      std::optional<std::string> last;
      if (ec == asio::error::eof && splitter_.finish(last) && last)
        lines_.push_back(std::move(*last));
      ended_ = true;
    }
  }

 private:
  tcp::socket& socket_;
  BridgeLineSplitter splitter_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// Waits for the connection's own signal or the bridge's, then tells the loop and ends a write
// that the game never reads (both run on the connection's strand).
runtime::Task<void> watch_cancel(std::shared_ptr<CancelSignal> own,
                                 std::shared_ptr<BridgeShared> bridge,
                                 std::shared_ptr<ConnQueue> queue,
                                 std::shared_ptr<tcp::socket> socket) {
  co_await (own->wait() || bridge->cancel.wait());
  queue->push({EK::Cancelled, {}});
  std::error_code ignored;
  socket->cancel(ignored);
}

// The next event, or nothing when `deadline` passed first. A cancel comes before any line
// still waiting, and a line already read before anything queued for the game. The game's lines
// and the launcher's take turns (`lines_turn`): a busy queue for the game never keeps the
// socket unread, so a game that talks is never taken for a silent one.
runtime::Task<std::optional<ConnEvent>> next_event(ConnQueue& queue, LineSource& lines,
                                                   const CancelSignal& own,
                                                   const CancelSignal& bridge_cancel,
                                                   Clock::time_point deadline, bool& lines_turn) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (own.is_set() || bridge_cancel.is_set()) co_return ConnEvent{EK::Cancelled, {}};
    if (lines_turn && !lines.pending()) lines.read();
    if (auto line = lines.take()) {
      lines_turn = false;
      co_return ConnEvent{EK::Line, std::move(*line)};
    }
    if (lines.ended()) co_return ConnEvent{EK::End, {}};
    lines_turn = true;
    auto got = co_await (queue.pop() || lines.readable() ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (got.index() == 2) {
      // Silent only when the socket holds nothing either.
      lines.read();
      if (lines.pending()) continue;
      co_return std::nullopt;
    }
    if (got.index() == 1) {
      lines.read();
      continue;
    }
    auto event = std::get<0>(std::move(got));
    co_return event ? std::move(*event) : ConnEvent{EK::End, {}};
  }
}

enum class Written : std::uint8_t { Done, Failed, Stalled };

// A game that takes no byte of a line for `limit` reads nothing: the write gives up, and the
// lines queued behind it never pile up past the queue's bound.
runtime::Task<Written> write_line(tcp::socket& socket, std::string line, Ms limit) {
  line.push_back('\n');
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto op = (asio::async_write(socket, asio::buffer(line), kTuple) || timer.async_wait(kTuple));
  auto done = co_await std::move(op);
  if (done.index() == 1) co_return Written::Stalled;
  co_return std::get<0>(std::get<0>(done)) ? Written::Failed : Written::Done;
}

float clamp_level(double value) { return static_cast<float>(std::clamp(value, 0.0, 100.0)); }

}  // namespace

runtime::Task<void> bridge_connection(tcp::socket raw, std::shared_ptr<BridgeShared> bridge,
                                      std::uint64_t conn_id) {
  const auto started = Clock::now();
  auto control = bridge->control();
  if (!control) co_return;
  auto socket = std::make_shared<tcp::socket>(std::move(raw));
  std::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  // What waits in the kernel for the game and from it stays small too: a game that stops
  // reading fills it at once and meets the write limit, and one that stops a flood leaves
  // little behind to be handled.
  socket->set_option(asio::socket_base::send_buffer_size(kGameSocketBuffer), ignored);
  socket->set_option(asio::socket_base::receive_buffer_size(kGameSocketBuffer), ignored);

  const auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<ConnQueue>();
  auto cancel = std::make_shared<CancelSignal>();
  auto close = [&] {
    cancel->set();
    queue->close();
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  };
  auto report = [conn_id](std::exception_ptr error) {
    if (error) runtime::report_escaped("bridge_connection " + std::to_string(conn_id), error);
  };
  // This task is the socket's one reader and writer; the watch shares its strand.
  LineSource lines(*socket);
  asio::co_spawn(executor, watch_cancel(cancel, bridge, queue, socket), report);
  const Fields conn_field{{"conn", std::to_string(conn_id)}};

  // The hello: the first line, within the idle limit of the start.
  std::optional<Incoming> hello;
  bool lines_turn = true;
  auto first = co_await next_event(*queue, lines, *cancel, bridge->cancel, started + bridge->idle_timeout,
                                   lines_turn);
  if (first && first->kind == EK::Cancelled) {
    close();
    co_return;
  }
  if (first && first->kind == EK::Line) {
    auto parsed = parse_incoming(first->text);
    if (parsed && parsed->t == "hello" && parsed->secret && secret_matches(bridge->secret, *parsed->secret)) {
      hello = std::move(*parsed);
    }
  }
  if (!hello) {
    KRVN_EVENT(logging::Level::Warn, kBridgeConnTarget, conn_field,
               "voice bridge: connection without a valid hello closed");
    close();
    co_return;
  }
  const int level = bridge_level(*hello);
  const bool account_ok = co_await control->account_check(hello->dbid);
  KRVN_EVENT(logging::Level::Info, kBridgeConnTarget,
             (Fields{{"conn", std::to_string(conn_id)},
                     {"version", std::to_string(level)},
                     {"dbid", hello->dbid ? std::to_string(*hello->dbid) : std::string("none")},
                     {"nick", log_safe(hello->nick.value_or(""))},
                     {"account_ok", account_ok ? "true" : "false"}}),
             "voice bridge: game connected");
  const Ms write_limit = bridge->idle_timeout;
  bool greeted = co_await write_line(*socket, welcome_line(level), write_limit) == Written::Done;
  if (greeted && !account_ok)
    greeted = co_await write_line(*socket, error_line(), write_limit) == Written::Done;
  if (!greeted) {
    close();
    co_return;
  }
  register_connection(*bridge, GameConnection{std::nullopt, queue, cancel, conn_id, account_ok, level});

  auto deadline = Clock::now() + bridge->idle_timeout;
  auto written = [&](Written result) {
    if (result == Written::Stalled) {
      KRVN_EVENT(logging::Level::Info, kBridgeConnTarget, conn_field,
                 "voice bridge: game not reading, closing");
    }
    return result == Written::Done;
  };
  for (bool open = true; open;) {
    auto event = co_await next_event(*queue, lines, *cancel, bridge->cancel, deadline, lines_turn);
    if (!event) {
      KRVN_EVENT(logging::Level::Info, kBridgeConnTarget, conn_field, "voice bridge: no traffic, closing");
      break;
    }
    switch (event->kind) {
      case EK::Cancelled:
      case EK::End: open = false; break;
      case EK::Outgoing:
        open = written(co_await write_line(*socket, std::move(event->text), write_limit));
        break;
      case EK::Line: {
        deadline = Clock::now() + bridge->idle_timeout;
        auto in = parse_incoming(event->text);
        if (!in) break;  // ignored, but it was traffic
        if (in->t == "ptt") {
          if (account_ok) bridge_set_ptt(*bridge, conn_id, in->on.value_or(false));
        } else if (in->t == "ping") {
          open = written(co_await write_line(*socket, pong_line(), write_limit));
        } else if (in->t == "test") {
          if (level >= 2) bridge_mic_test(*bridge, conn_id, in->on.value_or(false));
        } else if (in->t == "devices") {
          if (level >= 2) control->request_devices();
        } else if (in->t == "settings") {
          if (level < 2) break;
          BridgeSettings settings{in->input, std::nullopt, std::nullopt};
          if (in->out) settings.out = clamp_level(*in->out);
          if (in->mic) settings.mic = clamp_level(*in->mic);
          control->apply_settings(std::move(settings));
          if (in->enabled) bridge_set_enabled(*bridge, conn_id, *in->enabled);
        } else if (in->t == "mute_user") {
          if (in->dbid) control->mute_user(*in->dbid, in->on.value_or(true));
        }
        break;
      }
    }
  }
  unregister_connection(*bridge, conn_id);
  KRVN_EVENT(logging::Level::Info, kBridgeConnTarget, conn_field, "voice bridge: game disconnected");
  close();
}

}  // namespace krvn::voice
