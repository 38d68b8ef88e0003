/*
 * Plays the server side of a framed socket protocol on a thread of its own. Each frame has an
 * 8-byte header, opcode then payload length, followed by JSON; serve() reads one, records it under
 * the mutex, then sends what the script returns for it. Connections are served one after another,
 * so a second client waits in the listen queue until the first has ended. Waits for input last at
 * most 50 ms at a time, which lets the destructor's stop flag end the thread.
 */
#include "testing/discord_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace krvn::testing {
namespace {

// Collects exactly `size` bytes however the stream splits them. False means stop was requested,
// the peer closed, or the read failed; bytes read so far are then dropped by the callers.
bool read_exact(int fd, void* out, std::size_t size, const std::atomic<bool>& stop) {
  auto* bytes = static_cast<char*>(out);
  std::size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (stop.load()) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, bytes + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string raw_frame(std::uint32_t opcode, const std::string& payload) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (std::uint32_t value : {opcode, length}) {
    // Lowest byte first: opcode 1 with payload "{}" gives 01 00 00 00, 02 00 00 00, then the two
    // payload bytes.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return frame + payload;
}

std::string raw_frame(std::uint32_t opcode, const nlohmann::json& payload) {
  return raw_frame(opcode, payload.dump());
}

std::vector<std::string> FakeDiscord::friendly(const PeerFrame& frame) {
  if (frame.opcode == 0) return {raw_frame(1, nlohmann::json{{"cmd", "DISPATCH"}, {"evt", "READY"}})};
  nlohmann::json reply = {{"cmd", "SET_ACTIVITY"}, {"evt", nullptr}};
  // A payload that did not parse is not an object, so contains() is false and the reply simply has
  // no nonce.
  if (frame.payload.contains("nonce")) reply["nonce"] = frame.payload["nonce"];
  return {raw_frame(1, reply)};
}

FakeDiscord::FakeDiscord(std::filesystem::path socket_path, Script script)
    : path_(std::move(socket_path)), script_(std::move(script)) {
  std::filesystem::create_directories(path_.parent_path());
  // bind() refuses a path that already exists, so a socket left by an earlier run has to go first.
  std::filesystem::remove(path_);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("fake discord: cannot listen on " + path_.string());
  }
  // Started last, when the socket already listens: a client can connect as soon as the constructor
  // returns.
  thread_ = std::thread([this] { run(); });
}

FakeDiscord::~FakeDiscord() {
  stop_ = true;
  // The thread still polls and accepts on listen_fd_, so it must be joined before the descriptor
  // is closed.
  thread_.join();
  ::close(listen_fd_);
  std::filesystem::remove(path_);
}

std::vector<PeerFrame> FakeDiscord::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void FakeDiscord::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serve(fd);
    ::close(fd);
    ++ended_;
  }
}

void FakeDiscord::serve(int fd) {
  while (!stop_) {
    std::uint8_t header[8];
    if (!read_exact(fd, header, 8, stop_)) return;
    auto u32 = [&](int at) {
      // Each byte is widened before the shift; a plain uint8_t would be promoted to signed int,
      // and a high byte shifted by 24 could reach its sign bit.
      return std::uint32_t{header[at]} | std::uint32_t{header[at + 1]} << 8 |
             std::uint32_t{header[at + 2]} << 16 | std::uint32_t{header[at + 3]} << 24;
    };
    std::string payload(u32(4), '\0');
    if (!read_exact(fd, payload.data(), payload.size(), stop_)) return;
    PeerFrame frame{u32(0), nlohmann::json::parse(payload, nullptr, false)};
    {
      std::lock_guard lock(mutex_);
      // Recorded before the script answers, so a client that has its reply can rely on the frame
      // being in frames().
      frames_.push_back(frame);
    }
    for (const auto& bytes : script_(frame)) {
      if (bytes == "close") return;
      if (bytes.starts_with("pause ")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(bytes.substr(6))));
        continue;
      }
      // No SIGPIPE when the launcher's side has gone while the script still talks.
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(bytes.size())) {
        return;
      }
    }
  }
}

}  // namespace krvn::testing
