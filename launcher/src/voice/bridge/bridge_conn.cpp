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
// still waiting, and a line already read before anything queued for the game.
runtime::Task<std::optional<ConnEvent>> next_event(ConnQueue& queue, LineSource& lines,
                                                   const CancelSignal& own,
                                                   const CancelSignal& bridge_cancel,
                                                   Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (own.is_set() || bridge_cancel.is_set()) co_return ConnEvent{EK::Cancelled, {}};
    if (auto line = lines.take()) co_return ConnEvent{EK::Line, std::move(*line)};
    if (lines.ended()) co_return ConnEvent{EK::End, {}};
    auto got = co_await (queue.pop() || lines.readable() ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (got.index() == 2) co_return std::nullopt;
    if (got.index() == 1) {
      lines.read();
      continue;
    }
    auto event = std::get<0>(std::move(got));
    co_return event ? std::move(*event) : ConnEvent{EK::End, {}};
  }
}

runtime::Task<bool> write_line(tcp::socket& socket, std::string line) {
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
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
  auto first =
      co_await next_event(*queue, lines, *cancel, bridge->cancel, started + bridge->idle_timeout);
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
  bool greeted = co_await write_line(*socket, welcome_line(level));
  if (greeted && !account_ok) greeted = co_await write_line(*socket, error_line());
  if (!greeted) {
    close();
    co_return;
  }
  register_connection(*bridge, GameConnection{std::nullopt, queue, cancel, conn_id, account_ok, level});

  auto deadline = Clock::now() + bridge->idle_timeout;
  for (bool open = true; open;) {
    auto event = co_await next_event(*queue, lines, *cancel, bridge->cancel, deadline);
    if (!event) {
      KRVN_EVENT(logging::Level::Info, kBridgeConnTarget, conn_field, "voice bridge: no traffic, closing");
      break;
    }
    switch (event->kind) {
      case EK::Cancelled:
      case EK::End: open = false; break;
      case EK::Outgoing: open = co_await write_line(*socket, std::move(event->text)); break;
      case EK::Line: {
        deadline = Clock::now() + bridge->idle_timeout;
        auto in = parse_incoming(event->text);
        if (!in) break;  // ignored, but it was traffic
        if (in->t == "ptt") {
          if (account_ok) bridge_set_ptt(*bridge, conn_id, in->on.value_or(false));
        } else if (in->t == "ping") {
          open = co_await write_line(*socket, pong_line());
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
