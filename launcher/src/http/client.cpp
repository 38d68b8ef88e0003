/*
 * Hands a request to the engine thread and waits, as a coroutine, on a channel for what comes
 * back. Both ways of sending check the request first, then start the transfer with a Delivery that
 * the two threads share. A buffered send ends with the whole answer; a streamed one ends with the
 * head and gives the Delivery to a BodyStream, which pulls the pieces. A wait that breaks off
 * cancels the transfer by its id.
 */
#include <utility>

#include "http/delivery.hpp"
#include "http/engine.hpp"
#include "http/redirect.hpp"

namespace krvn::http {

namespace {

using asio::experimental::as_tuple;

Error cancelled() { return Error{Error::Kind::Cancelled, "request cancelled", {}}; }

// Takes a request's receiver out of the engine's reach when the task stops waiting, however
// it stops; a call under way on the engine thread ends first.
struct ReceiverRelease {
  std::shared_ptr<Delivery> delivery;
  ~ReceiverRelease() {
    // Declared before the lock, so it is destroyed after the mutex is released and a receiver's
    // destructor does not run under it.
    std::shared_ptr<BodyReceiver> gone;
    std::lock_guard lock(delivery->receiver_mutex);
    gone.swap(delivery->receiver);
  }
};

// The request with its final URL, or why it cannot be sent.
HttpResult<Request> checked(Request request) {
  auto url = request_url(request);
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto headers = check_headers(request); !headers) {
    return std::unexpected(std::move(headers.error()));
  }
  request.url = std::move(*url);
  // The pairs are part of the URL now; left here, a second pass would append them again.
  request.query.clear();
  return request;
}

// Parameters by value: the task may outlive the client it came from.
runtime::Task<HttpResult<Response>> send_buffered(HttpResult<std::shared_ptr<Engine>> engine,
                                                  ClientOptions options, Request request) {
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto ready = checked(std::move(request));
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto delivery = std::make_shared<Delivery>(co_await asio::this_coro::executor);
  // Must come before start, which looks at this pointer to decide whether the transfer feeds a
  // receiver.
  delivery->receiver = std::move(ready->receiver);
  const ReceiverRelease release{delivery};
  const std::uint64_t id = (*engine)->start(std::move(*ready), std::move(options), delivery, false);
  auto [ec, outcome] = co_await delivery->result.async_receive(as_tuple(asio::use_awaitable));
  // Only the wait itself broke off here; a request that failed arrives as an error inside the
  // outcome.
  if (ec) {
    (*engine)->cancel(id);
    co_return std::unexpected(cancelled());
  }
  co_return std::move(outcome);
}

runtime::Task<HttpResult<StreamingResponse>> send_streamed(
    HttpResult<std::shared_ptr<Engine>> engine, ClientOptions options, Request request) {
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto ready = checked(std::move(request));
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  ready->sink = nullptr;
  ready->receiver = nullptr;
  auto delivery = std::make_shared<Delivery>(co_await asio::this_coro::executor);
  const std::uint64_t id = (*engine)->start(std::move(*ready), std::move(options), delivery, true);
  auto [ec, head] = co_await delivery->result.async_receive(as_tuple(asio::use_awaitable));
  if (ec) {
    (*engine)->cancel(id);
    co_return std::unexpected(cancelled());
  }
  // The engine has already let go of a transfer that failed before its head, so there is nothing
  // to cancel.
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return StreamingResponse{head->status, std::move(head->headers), std::move(head->url),
                              BodyStream(*engine, id, std::move(delivery))};
}

}  // namespace

HttpClient::HttpClient(ClientOptions options, std::shared_ptr<Engine> engine)
    : options_(std::move(options)), engine_(std::move(engine)) {}

HttpResult<std::shared_ptr<Engine>> HttpClient::engine() const {
  if (engine_) return engine_;
  return shared_engine();
}

// Not a coroutine itself: the engine is looked up and the options are copied at the call, before
// the task runs, so the task holds no reference to this client.
runtime::Task<HttpResult<Response>> HttpClient::send(Request request) const {
  return send_buffered(engine(), options_, std::move(request));
}

runtime::Task<HttpResult<StreamingResponse>> HttpClient::send_streaming(Request request) const {
  return send_streamed(engine(), options_, std::move(request));
}

BodyStream::BodyStream(std::shared_ptr<Engine> engine, std::uint64_t id,
                       std::shared_ptr<Delivery> delivery)
    : engine_(std::move(engine)), id_(id), delivery_(std::move(delivery)) {}

// The source loses its engine pointer, so its destructor cancels nothing and the transfer keeps a
// single owner.
BodyStream::BodyStream(BodyStream&& other) noexcept
    : engine_(std::move(other.engine_)),
      id_(other.id_),
      delivery_(std::move(other.delivery_)),
      final_(std::move(other.final_)) {}

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    stop();
    engine_ = std::move(other.engine_);
    id_ = other.id_;
    delivery_ = std::move(other.delivery_);
    final_ = std::move(other.final_);
  }
  return *this;
}

BodyStream::~BodyStream() { stop(); }

void BodyStream::stop() {
  // Once final_ is set the body has ended and the id needs no cancel. Clearing the engine makes a
  // second call do nothing.
  if (engine_ && !final_) engine_->cancel(id_);
  engine_ = nullptr;
}

runtime::Task<HttpResult<std::optional<std::string>>> BodyStream::next() {
  if (final_) co_return *final_;
  // A default-constructed or moved-from stream reads as an empty body.
  if (!delivery_) {
    final_ = std::optional<std::string>();
    co_return *final_;
  }
  auto [ec, chunk] = co_await delivery_->chunks.async_receive(as_tuple(asio::use_awaitable));
  if (ec) {
    // Before final_ is set, because stop skips the cancel once it is.
    stop();
    final_ = std::unexpected(cancelled());
    co_return *final_;
  }
  if (chunk && *chunk) {
    // The engine goes on by itself unless a send of its found the channel full.
    if (engine_ && delivery_->stalled.exchange(false)) engine_->resume(id_);
    co_return std::move(chunk);
  }
  // Copied, not moved: the chunk is still returned below, and later calls repeat final_.
  final_ = chunk;
  engine_ = nullptr;  // the transfer is over; nothing to stop
  co_return std::move(chunk);
}

// Pieces already taken through next are not included, and an error discards what was gathered so
// far.
runtime::Task<HttpResult<std::string>> BodyStream::read_all() {
  std::string out;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

}  // namespace krvn::http
