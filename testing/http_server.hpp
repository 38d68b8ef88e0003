// A local web server for tests: cpp-httplib on 127.0.0.1 at a free port, over HTTP or HTTPS
// (with a certificate made at test time), that records every request it receives and can hold
// requests at a barrier until the test lets them go.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace krvn::testing {

// A self-signed certificate for 127.0.0.1 and localhost; `cert` also serves as the CA file the
// client under test trusts.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Made with the `openssl` CLI in `folder` (created when missing). Throws when it fails.
TestCertificate make_test_certificate(const std::filesystem::path& folder);

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap files;  // the parts of a multipart/form-data body
  int remote_port = -1;  // the client's side of the connection: tells connections apart

  bool has_header(std::string_view name) const;
  // The first value of `name`, empty when absent.
  std::string header(std::string_view name) const;
};

// Destruction waits up to a second for each idle connection a client keeps open; a test that
// declares its own http::Engine after its servers closes them first.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  TestServer();
  // HTTPS with `certificate`.
  explicit TestServer(const TestCertificate& certificate);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing '/'.
  std::string base_url() const;

  // Serves `path` (exact match) for `method` ("GET", "POST", ...; "*" for any). A later route
  // for the same method and path replaces the earlier one. Unrouted requests get 404.
  void on(std::string method, std::string path, Handler handler);
  // Shorthand: answers `status` with `body` and extra `headers`.
  void answer(std::string method, std::string path, int status, std::string body,
              std::multimap<std::string, std::string> headers = {},
              std::string content_type = "application/json");

  // Serves `bytes` at `path` for GET as a file server does: a "Range: bytes=N-" request gets
  // the rest from N (206), others the whole (200). The body goes out chunked, so the library
  // never applies a range of its own.
  void serve_bytes(std::string path, std::string bytes);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // Barriers by name. Requests to a held path wait (already recorded) until it is released;
  // handlers may wait at any name with wait_at. Everything is released on destruction.
  void hold(std::string name);
  void release(std::string_view name);
  // Blocks the calling handler while `name` is held.
  void wait_at(std::string_view name);
  // True once `count` requests or handlers wait at `name`; false after `timeout`.
  bool wait_held(std::string_view name, std::size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void start();
  void dispatch(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::size_t, std::less<>> held_;  // name -> waiters
  bool stopping_ = false;
};

// cpp-httplib builds some of its objects on first use, as function-local statics: the regular
// expression of a Range header, the last chunk of a chunked reply, the multipart parser's. The
// first use builds them on a server's worker; later uses on other workers pass the library's own
// guard check, which is not instrumented, so ThreadSanitizer sees no order between the building
// and the reading and reports a race inside the library at every pair of concurrent replies.
// Serving one request of each of those kinds on a server that is then stopped (its threads
// joined) builds them before any test starts a thread. The thread lane's test main calls it.
void prime_http_library();

}  // namespace krvn::testing
