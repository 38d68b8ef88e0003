/*
 * Talks to a local Discord client over a Unix stream socket. A caller tries the candidate paths
 * with connect, then exchanges frames on the connection it gets; writing encodes a header and JSON
 * text, and reading decodes the same layout under a time limit. Socket errors come back as values,
 * so they surface as false or an empty optional.
 */
#include "game/discord_ipc.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

namespace krvn::game {

using Socket = asio::local::stream_protocol::socket;

struct IpcConnection::Impl {
  explicit Impl(Socket s) : socket(std::move(s)) {}
  Socket socket;
};

IpcConnection::IpcConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and moves are defaulted here because unique_ptr needs the complete Impl to delete
// it.
IpcConnection::~IpcConnection() = default;
IpcConnection::IpcConnection(IpcConnection&&) noexcept = default;
IpcConnection& IpcConnection::operator=(IpcConnection&&) noexcept = default;

std::vector<std::filesystem::path> discord_socket_paths() {
  std::filesystem::path base = "/tmp";
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the search moves on to the next name.
    if (value != nullptr && *value != '\0') {
      base = value;
      break;
    }
  }
  std::vector<std::filesystem::path> paths;
  // Yields 30 paths, grouped by number: all three folders for 0 come before those for 1.
  for (int i = 0; i < 10; ++i) {
    const std::string name = "discord-ipc-" + std::to_string(i);
    paths.push_back(base / name);
    paths.push_back(base / "app" / "com.discordapp.Discord" / name);
    paths.push_back(base / "snap.discord" / name);
  }
  return paths;
}

std::string encode_frame(std::uint32_t opcode, const common::Json& payload) {
  // The replace handler substitutes invalid UTF-8; the default one would throw from dump.
  const std::string text = payload.dump(-1, ' ', false, common::Json::error_handler_t::replace);
  std::string frame;
  frame.reserve(8 + text.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  for (std::uint32_t value : {opcode, length}) {
    // Lowest byte first, whatever the host's order: opcode 1 with 300 bytes of text gives 01 00 00
    // 00 2C 01 00 00.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  frame += text;
  return frame;
}

FrameHeader decode_header(const std::uint8_t (&bytes)[8]) {
  auto u32 = [&](int at) {
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never
    // reaches a sign bit.
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
  };
  return {u32(0), u32(4)};
}

common::Json decode_payload(std::string_view bytes) {
  auto value = common::Json::parse(bytes, nullptr, false);
  return value.is_discarded() ? common::Json(nullptr) : value;
}

runtime::Task<std::optional<IpcConnection>> IpcConnection::connect(std::filesystem::path path) {
  Socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(
      asio::local::stream_protocol::endpoint(path.string()),
      asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return IpcConnection(std::make_unique<Impl>(std::move(socket)));
}

runtime::Task<bool> IpcConnection::write_frame(std::uint32_t opcode, const common::Json& payload) {
  if (!impl_ || !impl_->socket.is_open()) co_return false;
  // Must stay a named local: asio::buffer only refers to its bytes, which have to outlive the
  // suspended write.
  const std::string frame = encode_frame(opcode, payload);
  auto [error, written] = co_await asio::async_write(
      impl_->socket, asio::buffer(frame), asio::experimental::as_tuple(asio::use_awaitable));
  co_return !error && written == frame.size();
}

runtime::Task<std::optional<Frame>> IpcConnection::read_frame(
    std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (!impl_ || !impl_->socket.is_open()) co_return std::nullopt;
  Socket& socket = impl_->socket;
  auto read_whole = [&socket]() -> runtime::Task<std::optional<Frame>> {
    std::uint8_t header_bytes[8];
    auto [error, got] = co_await asio::async_read(
        socket, asio::buffer(header_bytes), asio::experimental::as_tuple(asio::use_awaitable));
    if (error || got != sizeof header_bytes) co_return std::nullopt;
    const FrameHeader header = decode_header(header_bytes);
    // Tested before the allocation, so a received length cannot make the string larger than the
    // limit.
    if (header.length > kMaxFrameLength) co_return std::nullopt;
    std::string payload(header.length, '\0');
    if (header.length > 0) {
      auto [perror, pgot] = co_await asio::async_read(
          socket, asio::buffer(payload), asio::experimental::as_tuple(asio::use_awaitable));
      if (perror || pgot != payload.size()) co_return std::nullopt;
    }
    co_return Frame{header.opcode, decode_payload(payload)};
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Whichever side finishes first cancels the other. Index 0 means the read ended in time, though
  // it may still hold nothing. A time-out can strike after part of a frame was consumed, leaving
  // the stream off a frame boundary.
  auto first = co_await (read_whole() ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

void IpcConnection::close() {
  // A moved-from connection has no impl_. The error_code overloads keep a repeated close from
  // throwing.
  if (!impl_) return;
  asio::error_code ignored;
  impl_->socket.shutdown(Socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

}  // namespace krvn::game
