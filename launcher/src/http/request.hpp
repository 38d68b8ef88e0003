// What one HTTP exchange is made of: the request description, the answer, and the transport
// error. Plain values; the engine (http/engine.hpp) carries them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace krvn::http {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete, Head };

std::string_view method_name(Method method);

struct Header {
  std::string name;
  std::string value;
  // Kept out of every log line and never sent to another host after a redirect.
  bool sensitive = false;
};

// Sent compactly with "Content-Type: application/json".
struct JsonBody {
  std::string text;
};

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// multipart/form-data, parts in order.
struct MultipartBody {
  std::vector<FormPart> parts;
};

struct RawBody {
  std::string data;
  std::string content_type;
};

using Body = std::variant<std::monostate, JsonBody, MultipartBody, RawBody>;

using Millis = std::chrono::milliseconds;

struct Timeouts {
  Millis connect{10'000};
  // The whole exchange, redirects included; none: no limit.
  std::optional<Millis> total;
  // Longest wait for the next bytes of the answer; none: no limit.
  std::optional<Millis> read;
};

// "Range: bytes=first-" or "bytes=first-last".
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// Receives the answer body piece by piece on the engine's own thread, so it must be quick and
// must not wait for the runtime. Returning false stops the transfer (Error::Kind::Aborted).
using BodySink = std::function<bool(std::string_view chunk)>;

class BodyReceiver;  // below

struct Request {
  Method method = Method::Get;
  std::string url;
  // Appended to the URL form-encoded, in order.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<Header> headers;
  Body body;
  std::optional<ByteRange> range;
  // Replaces the client's time-outs for this request when set.
  std::optional<Timeouts> timeouts;
  // When set, the body goes here and Response::body stays empty.
  BodySink sink;
  // When set, the final answer's head and body go there instead (before `sink` is looked at)
  // and Response::body stays empty.
  std::shared_ptr<BodyReceiver> receiver;

  static Request get(std::string url);
  static Request post(std::string url);

  Request& add_header(std::string name, std::string value, bool sensitive = false);
  // "Authorization: Bearer <token>", marked sensitive.
  Request& bearer(std::string_view token);
  Request& json(std::string text);
  Request& add_query(std::string name, std::string value);
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (ASCII case-insensitive) in `headers`.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// Takes an answer where curl hands it over, on the engine's own thread, so that a download can
// write and hash each piece there instead of sending it to the runtime first. Must be quick
// and must not wait for the runtime. Once the send that carries it has completed or stopped
// waiting, it is never called again; a call under way then is finished first.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // The final answer's head, after redirects. False: its body is not wanted; the exchange ends
  // at once with this answer and an empty body.
  virtual bool accept(std::uint16_t status, const HeaderList& headers) = 0;
  // A piece of the body. The transfer reads nothing more for the time returned (zero: goes
  // straight on); nullopt stops it (Error::Kind::Aborted).
  virtual std::optional<std::chrono::nanoseconds> take(std::string_view piece) = 0;
};

struct Response {
  std::uint16_t status = 0;
  HeaderList headers;  // of the final answer, in arrival order, values without surrounding OWS
  std::string body;
  std::string url;  // the URL that answered, after redirects

  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Error {
  enum class Kind : std::uint8_t {
    Build,           // the engine could not be made
    InvalidRequest,  // unparsable URL, a scheme other than http/https, a malformed header
    Connect,         // resolving, connecting, proxy
    Timeout,
    Tls,
    Redirect,  // refused or too many
    Body,      // the answer broke off or could not be read
    Status,    // a non-success answer turned into an error on request
    Aborted,   // the body sink stopped the transfer
    Cancelled,
    Transport,  // anything else on the wire
  };

  Kind kind = Kind::Transport;
  std::string text;  // describes the failure; never holds header values
  // Only Kind::Status carries one.
  std::optional<std::uint16_t> status;

  bool is_timeout() const { return kind == Kind::Timeout; }
  bool has_status() const { return status.has_value(); }
};

template <class T>
using HttpResult = std::expected<T, Error>;

// The answer itself when it is a success, else a Status error for it.
HttpResult<Response> error_for_status(Response response);

// "Not Found" for 404; empty for a status without a standard reason phrase.
std::string_view reason_phrase(std::uint16_t status);

// "404 Not Found"; the number alone for a status without a reason phrase.
std::string status_with_reason(std::uint16_t status);

// "404 Not Found"; "599 <unknown status code>" for a status without a reason phrase.
std::string status_or_unknown(std::uint16_t status);

}  // namespace krvn::http
