// A local HTTP server for the download benchmarks, in a child process so that its memory and
// processor time stay out of the figures of the process being measured. It serves
// "/file/<n>" as `size` bytes of one generated pattern (the same for every n), honouring
// "Range: bytes=N-".
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace krvn::bench {

inline std::string bench_pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = static_cast<char>(state);
  }
  return out;
}

class DownloadServer {
 public:
  explicit DownloadServer(std::size_t size) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    // The child binds a free port and tells us which.
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      serve(size, ready[1]);
      std::_Exit(0);
    }
    ::close(ready[1]);
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) std::abort();
    ::close(ready[0]);
  }

  ~DownloadServer() {
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
  }

  std::string url(int n) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/file/" + std::to_string(n);
  }

 private:
  static void serve(std::size_t size, int ready_fd) {
    auto content = std::make_shared<const std::string>(bench_pattern(size));
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.Get(R"(/file/\d+)", [content](const httplib::Request&, httplib::Response& res) {
      // httplib answers a Range itself (206 and the slice) for a provider of known length.
      res.set_content_provider(
          content->size(), "application/octet-stream",
          [content](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t n = std::min<std::size_t>(length, 256 * 1024);
            return sink.write(content->data() + offset, n);
          });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (::write(ready_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(ready_fd);
    server.listen_after_bind();
  }

  pid_t child_ = -1;
  int port_ = 0;
};

}  // namespace krvn::bench
