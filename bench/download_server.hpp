// Local HTTP servers for the download benchmarks. DownloadServer serves
// "/file/<n>" as `size` bytes of one generated pattern (the same for every n), honouring
// "Range: bytes=N-". It counts the bytes it has handed to the sockets of each file number below
// kCountedFiles, in memory shared with the parent, so a benchmark can read what a limit let
// through even when a client later takes a file's bytes back off its own counters.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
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

// A local HTTP server on a free port of 127.0.0.1, in a child process so that its memory and
// processor time stay out of the figures of the process being measured. `routes` sets the
// server up in the child; what its handlers use lives as long as the child does. Started before
// any thread exists.
class ChildServer {
 public:
  template <class Routes>
  explicit ChildServer(Routes routes) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    // The child binds a free port and tells us which.
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      httplib::Server server;
      server.new_task_queue = [] { return new httplib::ThreadPool(16); };
      routes(server);
      const int port = server.bind_to_any_port("127.0.0.1");
      if (::write(ready[1], &port, sizeof port) != sizeof port) std::_Exit(1);
      ::close(ready[1]);
      server.listen_after_bind();
      std::_Exit(0);
    }
    ::close(ready[1]);
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) std::abort();
    ::close(ready[0]);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  ~ChildServer() {
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t child_ = -1;
  int port_ = 0;
};

class DownloadServer {
 public:
  static constexpr int kCountedFiles = 64;

  explicit DownloadServer(std::size_t size)
      : server_([size, counters = counters_.get()](httplib::Server& server) {
          serve(server, size, counters);
        }) {}

  // Bytes written so far for "/file/<n>", every request and range of it together.
  std::uint64_t sent(int n) const {
    return n >= 0 && n < kCountedFiles ? counters_->sent[n].load(std::memory_order_relaxed) : 0;
  }
  std::uint64_t sent_total() const {
    std::uint64_t sum = 0;
    for (int n = 0; n < kCountedFiles; ++n) sum += sent(n);
    return sum;
  }

  std::string url(int n) const { return server_.base() + "/file/" + std::to_string(n); }

 private:
  struct Counters {
    std::atomic<std::uint64_t> sent[kCountedFiles];
  };
  // The counters in memory the child shares.
  class SharedCounters {
   public:
    SharedCounters() {
      void* shared = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (shared == MAP_FAILED) std::abort();
      counters_ = new (shared) Counters{};
    }
    SharedCounters(const SharedCounters&) = delete;
    SharedCounters& operator=(const SharedCounters&) = delete;
    ~SharedCounters() { ::munmap(counters_, sizeof(Counters)); }
    Counters* get() const { return counters_; }
    Counters* operator->() const { return counters_; }

   private:
    Counters* counters_ = nullptr;
  };

  static void serve(httplib::Server& server, std::size_t size, Counters* counters) {
    auto content = std::make_shared<const std::string>(bench_pattern(size));
    server.Get(R"(/file/(\d+))", [content, counters](const httplib::Request& req,
                                                     httplib::Response& res) {
      const int file = std::atoi(req.matches[1].str().c_str());
      std::atomic<std::uint64_t>* counter = file < kCountedFiles ? &counters->sent[file] : nullptr;
      // httplib answers a Range itself (206 and the slice) for a provider of known length.
      res.set_content_provider(
          content->size(), "application/octet-stream",
          [content, counter](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t n = std::min<std::size_t>(length, 256 * 1024);
            if (!sink.write(content->data() + offset, n)) return false;
            if (counter) counter->fetch_add(n, std::memory_order_relaxed);
            return true;
          });
    });
  }

  // Declared first: the child is stopped before the counters are unmapped.
  SharedCounters counters_;
  ChildServer server_;
};

}  // namespace krvn::bench
