// The HTTP engine: one curl multi handle (one connection pool, DNS and TLS session cache) driven
// on its own thread, shared by every client of the process. Requests are awaitables that
// complete on the awaiting task's executor and stop when that task's cancellation slot fires
// (the transfer is then taken off the multi handle and the result is Error::Kind::Cancelled).
//
// Rules every request follows: only http and https, also for redirect targets; redirects are
// followed here, not by curl, so that a redirect from https to http is refused and sensitive
// headers (Authorization above all) never reach a host other than the one they were set for;
// proxies come from the environment (http_proxy, https_proxy, no_proxy) as curl reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "core/runtime.hpp"

namespace krvn::http {

struct ClientOptions {
  std::string user_agent;
  Timeouts timeouts;
  unsigned max_redirects = 10;
  // An answer read into memory that would pass this fails (Error::Kind::Body) before it is read
  // whole. Streams and body sinks are not held in memory and have no such cap.
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // Content decoding off: the body arrives exactly as sent (game files, whose sizes, ranges
  // and digests refer to the raw bytes).
  bool raw_content = false;
  // Tests only: trust this PEM file instead of the system store, for servers with a certificate
  // made at test time. Production code leaves it empty; verification is never switched off.
  std::filesystem::path test_ca_file;
};

struct Delivery;  // the channels between the engine thread and an awaiting task

class Engine {
 public:
  // A private engine; most code uses shared_engine().
  static HttpResult<std::shared_ptr<Engine>> create();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Transfers started and not yet finished or cancelled.
  std::size_t active() const;

  // Cancels every transfer and joins the engine's thread; later requests fail as cancelled.
  // Thread-safe, idempotent; the destructor does it too.
  void stop();

  // Used by HttpClient and BodyStream; thread-safe.
  std::uint64_t start(Request request, ClientOptions options, std::shared_ptr<Delivery> delivery,
                      bool streaming);
  void cancel(std::uint64_t id);
  // The streaming reader made room: let a paused transfer go on.
  void resume(std::uint64_t id);

  class Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide engine, made on first use and kept until exit.
HttpResult<std::shared_ptr<Engine>> shared_engine();

// The body of a streaming answer, pulled chunk by chunk. The transfer waits (curl pauses it)
// while the reader does not ask for more, so a slow reader throttles the download. Dropping the
// stream stops the transfer.
class BodyStream {
 public:
  BodyStream() = default;
  BodyStream(std::shared_ptr<Engine> engine, std::uint64_t id, std::shared_ptr<Delivery> delivery);
  BodyStream(BodyStream&& other) noexcept;
  BodyStream& operator=(BodyStream&& other) noexcept;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream();

  // The next piece of the body (never empty), nullopt at its end, or the error that broke it
  // off. After the end or an error, every later call gives the same again.
  runtime::Task<HttpResult<std::optional<std::string>>> next();
  // The rest of the body in one piece.
  runtime::Task<HttpResult<std::string>> read_all();

 private:
  void stop();

  std::shared_ptr<Engine> engine_;
  std::uint64_t id_ = 0;
  std::shared_ptr<Delivery> delivery_;
  std::optional<HttpResult<std::optional<std::string>>> final_;
};

struct StreamingResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string url;
  BodyStream body;

  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// A set of options on an engine. Cheap to copy; copies share the engine and its pool.
class HttpClient {
 public:
  // Default options on the process-wide engine, which is looked up at the first send.
  HttpClient() = default;
  explicit HttpClient(ClientOptions options, std::shared_ptr<Engine> engine = nullptr);

  const ClientOptions& options() const { return options_; }
  // The engine this client sends through (the process-wide one when none was given).
  HttpResult<std::shared_ptr<Engine>> engine() const;

  // The whole answer, body included (or fed to request.sink). Any status is an answer; use
  // error_for_status to turn a failure status into an error.
  runtime::Task<HttpResult<Response>> send(Request request) const;
  // Completes once the answer's headers are in; the body follows through the stream.
  runtime::Task<HttpResult<StreamingResponse>> send_streaming(Request request) const;

 private:
  ClientOptions options_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace krvn::http
