/*
 * Runs a cpp-httplib server on its own thread and lets a test set the answers, inspect what came
 * in and stop requests midway. One catch-all handler passes requests to dispatch(), which records
 * them, picks a route, waits if the path is held, then runs the route's handler or answers 404.
 * Routes, records and holds share one mutex, and one condition variable wakes both held requests
 * and tests waiting for them. Separate helpers make a TLS certificate and warm up the library with
 * a throwaway server.
 */
#include "testing/http_server.hpp"

#include <algorithm>
#include <memory>

#include <stdexcept>

#include "testing/package_fixture.hpp"

namespace krvn::testing {

namespace fs = std::filesystem;

TestCertificate make_test_certificate(const fs::path& folder) {
  fs::create_directories(folder);
  TestCertificate out{folder / "server-cert.pem", folder / "server-key.pem"};
  const ToolResult key = run_tool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-out", out.key.string()});
  // A failed key step is passed on as the result, so the check below covers both steps. The
  // address is listed as a subjectAltName because TLS clients match an IP against that entry.
  const ToolResult r =
      key.exit_code != 0
          ? key
          : run_tool({"openssl", "req", "-x509", "-key", out.key.string(), "-days", "2", "-subj",
                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                      "-out", out.cert.string()});
  if (r.exit_code != 0 || !fs::exists(out.cert) || !fs::exists(out.key)) {
    throw std::runtime_error("openssl could not make the test certificate");
  }
  return out;
}

bool RecordedRequest::has_header(std::string_view name) const {
  // httplib's Headers compares names without regard to case, so "range" finds "Range".
  return headers.find(std::string(name)) != headers.end();
}

std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) { start(); }

TestServer::TestServer(const TestCertificate& certificate)
    : server_(
          std::make_unique<httplib::SSLServer>(certificate.cert.c_str(), certificate.key.c_str())),
      tls_(true) {
  // An SSLServer whose certificate or key could not be loaded reports itself invalid instead of
  // throwing.
  if (!server_->is_valid()) throw std::runtime_error("the TLS test server cannot start");
  start();
}

void TestServer::start() {
  // Short: a worker waits out this time on an idle kept-alive connection before it stops.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  // The library sees only this handler; routes are looked up for each request, which lets a test
  // add or replace them while the server runs.
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server cannot bind");
  // The socket listens from here on; the loop takes the connections that wait.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a loop that runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    // Set before stop(): a handler blocked in wait_at() would otherwise keep its worker busy, and
    // the join below would wait for it without end.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::answer(std::string method, std::string path, int status, std::string body,
                        std::multimap<std::string, std::string> headers, std::string content_type) {
  on(std::move(method), std::move(path),
     [status, body = std::move(body), headers = std::move(headers),
      content_type = std::move(content_type)](const httplib::Request&, httplib::Response& res) {
       res.status = status;
       for (const auto& [name, value] : headers) res.set_header(name.c_str(), value);
       // With an empty body no content type is set either.
       if (!body.empty()) res.set_content(body, content_type.c_str());
     });
}

void TestServer::serve_bytes(std::string path, std::string bytes) {
  // The reply's body is produced after the handler has returned, when the route may already be
  // replaced. Shared ownership keeps the bytes alive until the last reply is done, and copies of
  // the handler do not copy them.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  on("GET", std::move(path), [shared](const httplib::Request& req, httplib::Response& res) {
    std::size_t first = 0;
    const std::string range = req.get_header_value("Range");
    // "bytes=5-" leaves "5-", and stoull stops at the dash, giving 5.
    if (range.starts_with("bytes=")) first = std::stoull(range.substr(6));
    // With 10 bytes, a start of 4 sends the last six and a start of 11 is refused.
    if (first > shared->size()) {
      res.status = 416;
      return;
    }
    res.status = first > 0 ? 206 : 200;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [shared, first](std::size_t offset, httplib::DataSink& sink) {
          // offset counts what this reply has sent so far, not the place in the file. A whole file
          // of 100000 bytes goes out as 65536 and then 34464; the third call finds the end and
          // finishes.
          const std::size_t at = first + offset;
          if (at >= shared->size()) {
            sink.done();
            return true;
          }
          return sink.write(shared->data() + at, std::min<std::size_t>(65536, shared->size() - at));
        });
  });
}

void TestServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record{request.method, request.path,  request.target,     request.headers,
                         request.body,   request.files, request.remote_port};
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the wait below, so a test can inspect a request while it is still held.
    requests_.push_back(std::move(record));
    auto it = routes_.find({request.method, request.path});
    // A route for the exact method wins over "*".
    if (it == routes_.end()) it = routes_.find({"*", request.path});
    // Copied out so that it runs without the lock: handlers may call wait_at() or on(), which lock
    // the same non-recursive mutex. The choice is also fixed here, so replacing the route while
    // the request is held does not change its answer.
    if (it != routes_.end()) handler = it->second;
  }
  changed_.notify_all();
  wait_at(request.path);
  if (!handler) {
    response.status = 404;
    return;
  }
  handler(request, response);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void TestServer::hold(std::string name) {
  std::lock_guard lock(mutex_);
  // Holding a name that is already held keeps its count of waiters.
  held_.try_emplace(std::move(name), 0);
}

void TestServer::release(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    // The count goes with the name, so a later hold starts again at 0.
    if (auto it = held_.find(name); it != held_.end()) held_.erase(it);
  }
  changed_.notify_all();
}

void TestServer::wait_at(std::string_view name) {
  std::unique_lock lock(mutex_);
  auto it = held_.find(name);
  if (it == held_.end()) return;
  // The count only grows while the name is held; the notification lets wait_held() check it again.
  ++it->second;
  changed_.notify_all();
  // Looks the name up afresh each time, because release() erases the entry and leaves `it`
  // dangling. The wait gives up the mutex, so other requests and the test carry on.
  changed_.wait(lock, [&] { return stopping_ || held_.find(name) == held_.end(); });
}

// The name must be held for this to succeed: for one that is not held, even a count of 0 runs into
// the timeout.
bool TestServer::wait_held(std::string_view name, std::size_t count,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = held_.find(name);
    return it != held_.end() && it->second >= count;
  });
}

void prime_http_library() {
  httplib::Server server;
  // One worker is enough, as the two requests come one after the other. The server takes ownership
  // of the queue.
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  const auto reply = [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      // The first call sends one byte, which moves offset to 1; the second ends the body, and that
      // makes the library write its last chunk.
      if (offset == 0) return sink.write("x", 1);
      sink.done();
      return true;
    });
  };
  server.Get("/", reply);
  server.Post("/", reply);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the priming server cannot bind");
  std::thread loop([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    httplib::Client client("127.0.0.1", port);
    // The Range header is there to be parsed, and the POST below brings in the multipart parser;
    // the replies' content does not matter.
    client.Get("/", {{"Range", "bytes=0-"}});
    httplib::MultipartFormDataItems parts = {{"part", "value", "part.txt", "text/plain"}};
    client.Post("/", parts);
  }
  // The loop thread refers to the local server, so it has to be stopped and joined before this
  // function returns.
  server.stop();
  loop.join();
}

}  // namespace krvn::testing
