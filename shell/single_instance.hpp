// One running instance per key: the first start holds a lock file and listens on a Unix socket
// beside it; a later start sends its arguments and working folder there.
//
// Both live in a private folder (mode 0700) "krvn-instance-<uid>" under $XDG_RUNTIME_DIR, else
// $TMPDIR, else /tmp. The lock is an flock on "<key>.lock", released by the kernel when the
// holder ends, so a crashed first instance never blocks later starts.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace krvn::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// This process's arguments (from /proc/self/cmdline, argv[0] included) and working folder.
SecondStart current_start();

std::expected<std::filesystem::path, std::string> instance_dir();

class InstanceServer {
 public:
  // Runs on the server's own thread for each later start.
  using Callback = std::function<void(SecondStart)>;

  // Takes the lock for `key` and listens. Null (no error) when another process holds the lock.
  static std::expected<std::unique_ptr<InstanceServer>, std::string> claim(std::string_view key,
                                                                           Callback callback);
  // Stops listening, removes the socket and releases the lock.
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  InstanceServer(int lock_fd, int listen_fd, int stop_fd, int dir_fd, std::string socket_name,
                 Callback callback);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  int dir_fd_;
  std::string socket_name_;
  Callback callback_;
  std::thread thread_;
};

// Sends `start` to the instance holding `key` and waits for its acknowledgement.
std::expected<void, std::string> hand_over(std::string_view key, const SecondStart& start,
                                           std::chrono::milliseconds timeout);

}  // namespace krvn::shell
