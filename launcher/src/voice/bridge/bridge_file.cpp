// The bridge file, the loopback listener and its accept loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>

#include "common/fs.hpp"
#include "core/config.hpp"
#include "logging/logging.hpp"
#include "platform/folders.hpp"
#include "voice/bridge/bridge.hpp"

namespace krvn::voice {

// Socket and bridge pointer are taken by value, so the coroutine frame owns them while the
// connection runs. References would dangle once the accept loop moves on to its next iteration.
runtime::Task<void> bridge_connection(asio::ip::tcp::socket socket,
                                      std::shared_ptr<BridgeShared> bridge, std::uint64_t conn_id);

namespace {

constexpr std::string_view kBridgeFileTarget = "krvn_launcher_lib::voice::bridge";
constexpr std::string_view kBridgeFile = "krvn_voice.json";
using tcp = asio::ip::tcp;

// Owner-only: the file holds the bridge secret. Written beside the target and renamed over it.
std::expected<void, std::string> write_owner_only(const std::filesystem::path& target,
                                                  std::string_view content) {
  std::filesystem::path temp = target;
  // Only the last extension is swapped, so krvn_voice.json becomes krvn_voice.json.tmp. Staying in
  // the same directory keeps the later rename on one filesystem, where it replaces the target in a
  // single step.
  temp.replace_extension("json.tmp");
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the secret is not
  // written to wherever it points. The 0600 mode counts only when the file is created, hence the
  // fchmod below.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(common::os_error_text(errno));
  // A temporary left by an older run may carry wider rights.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // EIO stands in when the write fails without setting errno; err would otherwise stay 0 and a
  // partial file would be renamed into place.
  if (err == 0 && common::write_all(fd, content) != 0) err = errno ? errno : EIO;
  // The descriptor is closed whatever happened before, but err keeps the first failure. A failing
  // close also blocks the rename, since the data may not have been stored.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(common::os_error_text(err));
  }
  return {};
}

}  // namespace

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) {
      return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
    }
  }
  return false;
}

namespace {

// Accepts connections until the bridge is cancelled, starting one independent task for each local
// peer. Failed accepts and refused peers do not end the loop.
runtime::Task<void> bridge_accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                       std::shared_ptr<BridgeShared> bridge) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    tcp::socket socket(runtime::strand());
    // The first operand to finish wins and the other is cancelled; index 0 is the shutdown signal.
    // as_tuple returns an accept error as a value, because an exception here would not count as a
    // finished operand and the loop would go on waiting for the cancel.
    auto got = co_await (bridge->cancel.wait() ||
                         acceptor->async_accept(socket, asio::experimental::as_tuple(asio::use_awaitable)));
    if (got.index() == 0) break;
    auto [ec] = std::get<1>(got);
    if (ec) {
      KRVN_WARN(kBridgeFileTarget, "voice bridge: accept failed: {}", ec.message());
      // Without a pause, an error that persists, such as running out of descriptors, would make
      // the loop spin and flood the log.
      asio::steady_timer pause(executor, bridge->accept_retry);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // A peer that has already disconnected has no remote endpoint; it is dropped just like one
    // that is not on loopback.
    if (peer_ec || !is_loopback_peer(peer.address())) {
      socket.close(peer_ec);
      continue;
    }
    // The link functions compare this id to tell the current connection from one it replaced, so
    // no two connections of a bridge may share it.
    const std::uint64_t id = bridge->next_conn_id.fetch_add(1);
    // The socket already lives on a strand of its own; its task runs there.
    const auto conn_executor = socket.get_executor();
    // The task is detached and the loop goes straight back to accepting. This completion handler
    // is therefore where an exception leaving the connection gets reported.
    asio::co_spawn(conn_executor, bridge_connection(std::move(socket), bridge, id),
                   [id](std::exception_ptr error) {
                     if (error) runtime::report_escaped("bridge_connection " + std::to_string(id), error);
                   });
  }
  std::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

BridgeShared::BridgeShared(std::string secret_text, const VoiceTimings& timings)
    : secret(std::move(secret_text)),
      idle_timeout(timings.bridge_idle),
      link_grace(timings.link_grace),
      mic_test_limit(timings.mic_test_limit),
      accept_retry(timings.accept_retry) {}

// The first call wins and later ones change nothing. A separate flag records it because an expired
// weak pointer looks the same as one that was not set.
void BridgeShared::set_control(const std::shared_ptr<BridgeControl>& control) {
  std::lock_guard lock(control_mutex_);
  if (control_set_) return;
  control_ = control;
  control_set_ = true;
}

// Returns null before set_control or once the control is destroyed, so callers check the result. A
// non-null result keeps the control alive while they use it.
std::shared_ptr<BridgeControl> BridgeShared::control() const {
  std::lock_guard lock(control_mutex_);
  return control_.lock();
}

// With a profile active, the list holds at most the profile's own file in the app data folder.
// Otherwise it holds up to two game folders, and it may be empty.
std::vector<std::filesystem::path> voice_bridge_file_paths(const std::filesystem::path& install_dir) {
  std::vector<std::filesystem::path> paths;
  if (current_profile()) {
    if (auto dir = app_data_dir()) paths.push_back(*dir / profile_file_name(kBridgeFile));
    return paths;
  }
  std::error_code ec;
  if (!install_dir.empty() && std::filesystem::is_directory(install_dir, ec)) {
    paths.push_back(install_dir / kBridgeFile);
  }
  if (auto roaming = platform::roaming_app_data()) {
    const auto game_dir = *roaming / "Wargaming.net" / "WorldOfTanks";
    // The result is not looked at here: if creation fails, the is_directory check that follows
    // simply leaves this path out.
    std::filesystem::create_directories(game_dir, ec);
    if (std::filesystem::is_directory(game_dir, ec)) paths.push_back(game_dir / kBridgeFile);
  }
  return paths;
}

// Brings the files on disk in line with `paths`. If A and B were written before and `paths` is now
// B and C, A is removed while B and C are written. One path failing does not stop the others.
void write_voice_bridge_file(BridgeShared& bridge, const std::vector<std::filesystem::path>& paths) {
  const std::uint16_t port = bridge.port.load();
  // Port 0 means the listener has not bound yet, so there is nothing to announce.
  if (port == 0) return;
  const std::string content =
      bridge_file_content(port, bridge.secret, static_cast<std::uint32_t>(::getpid()));
  bridge.written_files.update([&](std::vector<std::filesystem::path>& written) {
    for (const auto& old : written) {
      if (std::find(paths.begin(), paths.end(), old) != paths.end()) continue;
      std::error_code ignored;
      std::filesystem::remove(old, ignored);
    }
    written.clear();
    for (const auto& path : paths) {
      if (auto ok = write_owner_only(path, content); !ok) {
        KRVN_WARN(kBridgeFileTarget, "voice bridge: cannot write {}: {}", path.string(), ok.error());
        continue;
      }
      // Recorded only after a successful write, as close_bridge deletes exactly the files in this
      // list.
      written.push_back(path);
    }
  });
}

runtime::Task<void> bridge_listener(std::vector<std::filesystem::path> paths,
                                    std::shared_ptr<BridgeShared> bridge,
                                    std::shared_ptr<BridgeControl> control) {
  bridge->set_control(control);
  auto acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  std::error_code ec;
  // Port 0 lets the system pick a free port; local_endpoint below tells which one it chose.
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  acceptor->open(local.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is logged.
  if (!ec) acceptor->bind(local, ec);
  if (!ec) acceptor->listen(128, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor->local_endpoint(ec);
  if (ec) {
    std::error_code ignored;
    acceptor->close(ignored);
    KRVN_ERROR(kBridgeFileTarget, "voice bridge unavailable: {}", ec.message());
    co_return;
  }
  // Must come before write_voice_bridge_file, which reads this value and does nothing while it is
  // 0.
  bridge->port.store(bound.port());
  KRVN_EVENT(logging::Level::Info, kBridgeFileTarget,
             (std::vector<logging::LogField>{{"port", std::to_string(bound.port())}}),
             "voice bridge listening on 127.0.0.1");
  // The file goes out first: a connection queued meanwhile waits in the backlog.
  write_voice_bridge_file(*bridge, paths);
  co_await bridge_accept_loop(acceptor, bridge);
}

// Setting cancel ends the accept loop and wakes the sleeping timer tasks. The list is cleared
// after the files are removed, so a second call finds nothing to delete.
void close_bridge(BridgeShared& bridge) {
  bridge.cancel.set();
  bridge.written_files.update([](std::vector<std::filesystem::path>& written) {
    for (const auto& file : written) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
    written.clear();
  });
}

}  // namespace krvn::voice
