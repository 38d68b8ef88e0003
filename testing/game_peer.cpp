/*
 * Connects to a local TCP port and exchanges text lines with it, on the calling thread. Received
 * bytes collect in one buffer from which read_line() cuts lines, and closed_within() drains lines
 * through the same path until the end of the stream is seen. Both turn their limit into a fixed
 * deadline, so input that trickles in cannot extend the wait.
 */
#include "testing/game_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace krvn::testing {

using Clock = std::chrono::steady_clock;

GamePeer::GamePeer(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect to the bridge failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

GamePeer::~GamePeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool GamePeer::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take only part of the bytes; the loop goes on from where it stopped.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> GamePeer::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The buffer comes before the socket and eof_, so lines received ahead of a close are still
    // handed out. After "a\nb" the call returns "a" and keeps "b" until its line feed arrives.
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error counts as the end of the stream, just like an orderly close.
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool GamePeer::closed_within(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!read_line(left)) continue;  // a line that still arrived; eof_ tells the rest
  }
  return true;
}

}  // namespace krvn::testing
