/*
 * Decides by a file lock which start of a key is the first, and carries the arguments of later
 * starts to it over a Unix socket. The plugin's setup tries two roles in turn until one works:
 * claim takes the lock and starts a server thread, hand_over connects to the holder and sends an
 * encoded message. On the server thread, serve gives each accepted connection to read_start,
 * acknowledges a valid message and then calls back. Both sides find the folder and file names
 * through locate, so a change to the naming or the message format must suit both.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "shell/plugins.hpp"

namespace krvn::shell {
namespace {

// The length is given because the final NUL belongs to the magic: 15 visible characters and the
// NUL make 16 bytes.
constexpr std::string_view kMagic{"krvn-instance-1\0", 16};
constexpr size_t kMaxMessage = 1 << 20;
constexpr auto kReadTimeout = std::chrono::seconds(2);

// Reads errno, so call it before any cleanup that could change it.
std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, common::os_error_text(errno));
}

// Key as a file name: safe characters only, with a hash when anything had to change.
std::string file_stem(std::string_view key) {
  std::string stem;
  bool changed = key.empty() || key.size() > 64 || key.front() == '.';
  for (char c : key) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    stem += safe ? c : '_';
    changed = changed || !safe;
  }
  if (!changed) return stem;
  // The hash covers the original key, so keys that look alike after replacement stay apart:
  // "app:dev" becomes "app_dev-" and 16 hex digits, while "app_dev" stays as it is. A stem has at
  // most 64 characters, or 32 + 1 + 16 = 49 with a hash.
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  return fmt::format("{}-{:016x}", stem.substr(0, 32), hash);
}

// The folder is reached through a descriptor, so the socket's address stays short however
// long the folder's path is (a Unix socket address holds at most 107 bytes).
struct Location {
  int dir_fd = -1;
  std::string lock_name;
  std::string socket_name;
  sockaddr_un address{};

  Location() = default;
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;
  // The source gives up its descriptor, so only one destructor closes it. The number stays the
  // same, which keeps the copied address valid.
  Location(Location&& other) noexcept
      : dir_fd(std::exchange(other.dir_fd, -1)),
        lock_name(std::move(other.lock_name)),
        socket_name(std::move(other.socket_name)),
        address(other.address) {}
  ~Location() {
    if (dir_fd >= 0) ::close(dir_fd);
  }
};

std::expected<Location, std::string> locate(std::string_view key) {
  auto dir = instance_dir();
  if (!dir) return std::unexpected(dir.error());
  Location location;
  location.dir_fd = ::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (location.dir_fd < 0) return std::unexpected(errno_text("cannot open " + dir->string()));
  const std::string stem = file_stem(key);
  location.lock_name = stem + ".lock";
  location.socket_name = stem + ".sock";
  const std::string path =
      fmt::format("/proc/self/fd/{}/{}", location.dir_fd, location.socket_name);
  // The address names the folder by a descriptor number of this process, so it can be used only
  // while dir_fd is open.
  location.address.sun_family = AF_UNIX;
  // At most 14 characters of "/proc/self/fd/", 10 digits, a slash and a 69-character name: 94, or
  // 95 with the NUL.
  std::memcpy(location.address.sun_path, path.c_str(), path.size() + 1);  // < 108 bytes
  return location;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Computed anew on each round, so interruptions by signals do not extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Also true on a hang-up or error; the caller's next read or send reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Layout: the magic, the working folder, then each argument, every part ended by a NUL. Neither a
// path nor a program argument can contain one, so no escaping is needed.
std::string encode(const SecondStart& start) {
  std::string message(kMagic);
  message += start.cwd;
  message += '\0';
  for (const auto& arg : start.args) {
    message += arg;
    message += '\0';
  }
  return message;
}

std::optional<SecondStart> decode(std::string_view message) {
  // The required final NUL guarantees that each find in the loop succeeds.
  if (!message.starts_with(kMagic) || !message.ends_with('\0')) return std::nullopt;
  message.remove_prefix(kMagic.size());
  SecondStart start;
  bool first = true;
  // After the magic, "/home/me\0app\0-x\0" gives the folder "/home/me" and the arguments "app" and
  // "-x". An empty argument survives as an empty part.
  while (!message.empty()) {
    const size_t end = message.find('\0');
    std::string part(message.substr(0, end));
    message.remove_prefix(end + 1);
    if (first) {
      start.cwd = std::move(part);
      first = false;
    } else {
      start.args.push_back(std::move(part));
    }
  }
  return start;
}

std::optional<SecondStart> read_start(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  // The kernel supplies the peer's user id, so the sender cannot state it itself; other users are
  // turned away before a byte is read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
    return std::nullopt;
  }
  // One deadline covers the whole message, so a peer sending a byte at a time cannot hold the
  // server thread longer.
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  std::string message;
  char buffer[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    // End of stream marks the end of the message, which is why the sender must shut down its
    // writing side.
    if (n == 0) break;
    message.append(buffer, static_cast<size_t>(n));
    if (message.size() > kMaxMessage) return std::nullopt;
  }
  return decode(message);
}

bool write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // A peer that has gone away gives an error here instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

SecondStart current_start() {
  SecondStart start;
  if (auto cmdline = common::read_file("/proc/self/cmdline")) {
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      start.args.emplace_back(rest.substr(0, end));
      // Text without a final NUL still counts as the last argument.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  std::error_code ec;
  start.cwd = std::filesystem::current_path(ec).string();
  return start;
}

std::expected<std::filesystem::path, std::string> instance_dir() {
  std::filesystem::path base = "/tmp";
  // Relative values are skipped: they would lead starts from different working folders to
  // different places.
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
      base = value;
      break;
    }
  }
  const auto dir = base / fmt::format("krvn-instance-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text("cannot create " + dir.string()));
  }
  // Another user's folder (or a link planted in a shared /tmp) must not receive our starts.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(errno_text(dir.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(dir.string() + " is not a folder of this user");
  }
  // A folder that already existed may be more open: 0755 & 077 is 055, not zero, so it is narrowed
  // to 0700.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(errno_text("cannot restrict " + dir.string()));
  }
  return dir;
}

std::expected<std::unique_ptr<InstanceServer>, std::string> InstanceServer::claim(
    std::string_view key, Callback callback) {
  auto location = locate(key);
  if (!location) return std::unexpected(location.error());

  // An flock belongs to the open file, so a child program that inherited this descriptor would
  // keep the lock after the instance ended; close-on-exec prevents that.
  const int lock_fd = ::openat(location->dir_fd, location->lock_name.c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text("cannot open " + location->lock_name));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept because close may change errno.
    const int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return nullptr;
    errno = err;
    return std::unexpected(errno_text("cannot lock " + location->lock_name));
  }
  // Holding the lock, any socket file left there belongs to an instance that has ended.
  ::unlinkat(location->dir_fd, location->socket_name.c_str(), 0);
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_fd < 0 || stop_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&location->address),
             sizeof(location->address)) != 0 ||
      ::listen(listen_fd, 16) != 0) {
    std::string error = errno_text("cannot listen on " + location->socket_name);
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    ::close(lock_fd);
    return std::unexpected(std::move(error));
  }
  // The server takes over the folder's descriptor, which it needs to remove the socket later; the
  // Location must no longer close it.
  const int dir_fd = std::exchange(location->dir_fd, -1);
  return std::unique_ptr<InstanceServer>(new InstanceServer(
      lock_fd, listen_fd, stop_fd, dir_fd, location->socket_name, std::move(callback)));
}

// The thread runs serve at once and uses the other members, so thread_ must stay the last one
// declared.
InstanceServer::InstanceServer(int lock_fd, int listen_fd, int stop_fd, int dir_fd,
                               std::string socket_name, Callback callback)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      dir_fd_(dir_fd),
      socket_name_(std::move(socket_name)),
      callback_(std::move(callback)),
      thread_([this] { serve(); }) {}

// The write wakes serve's poll, and join waits for a connection or callback still in progress, so
// the callback must not destroy the server. The socket is removed while the lock is held;
// afterwards the name could already belong to the next holder.
InstanceServer::~InstanceServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof(one));
  thread_.join();
  ::unlinkat(dir_fd_, socket_name_.c_str(), 0);
  ::close(dir_fd_);
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(lock_fd_);  // releases the lock
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop request wins over waiting connections.
    if (fds[1].revents != 0) return;
    // Connections are served one at a time. The listener does not block, so a client that vanished
    // after poll cannot hang the thread.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto start = read_start(fd);
    if (start) {
      // Acknowledged before the callback runs, so the second start does not wait for it.
      write_all(fd, "ok\n", std::chrono::steady_clock::now() + kReadTimeout);
    }
    ::close(fd);
    if (start && callback_) callback_(std::move(*start));
  }
}

std::expected<void, std::string> hand_over(std::string_view key, const SecondStart& start,
                                           std::chrono::milliseconds timeout) {
  auto location = locate(key);
  if (!location) return std::unexpected(location.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&location->address),
                sizeof(location->address)) != 0) {
    std::string error = errno_text("cannot reach " + location->socket_name);
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  // The half-close lets the reader see the end of the message while this side can still receive
  // the answer.
  bool sent = write_all(fd, encode(start), deadline) && ::shutdown(fd, SHUT_WR) == 0;
  // The three bytes of "ok\n" may arrive in pieces, so reading goes on until all are there, the
  // peer closes or the deadline passes.
  while (sent && answer.size() < 3 && wait_fd(fd, POLLIN, deadline)) {
    char buffer[8];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer != "ok\n") return std::unexpected("the running instance did not acknowledge");
  return {};
}

// --- plugin -------------------------------------------------------------------------------

namespace {

constexpr auto kHandOverDeadline = std::chrono::seconds(5);

class SingleInstancePlugin : public Plugin {
 public:
  SingleInstancePlugin(std::string key, SecondInstanceCallback callback)
      : key_(std::move(key)), callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }

  std::expected<void, std::string> setup(AppHandle& app) override {
    // The server's callback holds the core weakly, so it does not keep the application alive.
    std::weak_ptr<AppCore> core = app.core();
    auto on_start = [core, callback = callback_](SecondStart start) {
      AppHandle target(core.lock());
      // on_start is called on the server thread; posting moves the user's callback off it.
      target.post([target, callback, start = std::move(start)]() mutable {
        if (callback) callback(target, std::move(start.args), std::move(start.cwd));
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
    // The holder may be between taking the lock and listening, or just ending: keep trying
    // both roles until one works.
    for (;;) {
      auto claimed = InstanceServer::claim(key_, on_start);
      if (!claimed) return std::unexpected(claimed.error());
      // A null pointer means that another process holds the lock, so the second role is tried
      // next.
      if (*claimed) {
        server_ = std::move(*claimed);
        return {};
      }
      auto sent = hand_over(key_, current_start(), std::chrono::seconds(2));
      if (sent) {
        app.exit(0);
        return {};
      }
      // Looked at only after a failed attempt, so at least one hand-over is tried and the last may
      // run past the five seconds.
      if (std::chrono::steady_clock::now() > deadline) {
        return std::unexpected("another instance is running but does not answer: " + sent.error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Joins the server thread and frees the lock at exit; does nothing in a start that handed over.
  void on_exit(const AppHandle&) override { server_.reset(); }

 private:
  std::string key_;
  SecondInstanceCallback callback_;
  std::unique_ptr<InstanceServer> server_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(std::string key, SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(key), std::move(callback));
}

}  // namespace krvn::shell
