/*
 * Sets up a curl easy handle for one hop of a request and collects the answer through curl's
 * callbacks. prepare_hop registers on_header and on_body with the Transfer's address, so the
 * Transfer must not move until release_hop has run. The blank line after the headers settles
 * whether the answer is a redirect to follow, a refused one or the final one, and on_body then
 * routes each piece accordingly. A callback that ends a transfer on purpose sets a flag on the
 * Transfer first, because curl itself reports nothing more than a write error.
 */
#include "http/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "http/redirect.hpp"
#include "logging/logging.hpp"

namespace krvn::http {

namespace {

// The HTTP layer's own lines, at warn by default like any HTTP layer.
constexpr std::string_view kTransferTarget = logging::kHttpProtocolTarget;
constexpr long kStreamBufferSize = 64 * 1024;
// A receiver takes the pieces where they arrive, so larger reads only save calls.
constexpr long kReceiveBufferSize = 256 * 1024;

// The back also loses CR and LF, because curl passes header lines with their line end. A bare
// "\r\n" therefore becomes empty, which on_header takes as the end of the headers.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// True when the answer is gathered in t.body, the one case in which max_body_bytes applies.
bool buffered(const Transfer& t) {
  return !t.streaming && !t.receiving && !t.request.sink && !t.following;
}

// Whether the receiver wants the final answer's body; none left (the waiting task is gone)
// wants nothing.
bool receiver_accepts(Transfer& t) {
  // Held during accept() and not just while the pointer is read, so code that clears the pointer
  // under this mutex waits for a call under way and no call can start afterwards.
  std::lock_guard lock(t.delivery->receiver_mutex);
  const auto& receiver = t.delivery->receiver;
  return receiver != nullptr && receiver->accept(t.status, t.headers);
}

// A pause applies to the piece after the one that asked for it. If take() returns 50 ms and the
// next piece comes 20 ms later, that piece is refused with CURL_WRITEFUNC_PAUSE and curl keeps it;
// a piece that comes after 60 ms clears hold_until and is taken.
size_t hand_to_receiver(Transfer& t, char* data, size_t length) {
  if (t.hold_until) {
    if (SteadyClock::now() < *t.hold_until) {
      // Too early: curl keeps this piece and hands it over again once the engine lets go.
      t.held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.hold_until.reset();
  }
  std::optional<std::chrono::nanoseconds> pause;
  {
    std::lock_guard lock(t.delivery->receiver_mutex);
    if (const auto& receiver = t.delivery->receiver) {
      pause = receiver->take(std::string_view(data, length));
    }
  }
  // Empty both when take() asked to stop and when no receiver is left. Returning 0 for a non-empty
  // piece makes curl fail the transfer, and sink_stopped records that this was deliberate.
  if (!pause) {
    t.sink_stopped = true;
    return 0;
  }
  if (pause->count() > 0) t.hold_until = SteadyClock::now() + *pause;
  return length;
}

// A declared length past the cap fails at once, before any of the body is read.
bool declared_too_large(const Transfer& t) {
  // The answer to a HEAD may declare the length of a body that is never sent, so it must not count
  // against the cap.
  if (!buffered(t) || t.request.method == Method::Head) return false;
  const auto declared = find_header(t.headers, "content-length");
  if (!declared) return false;
  std::uint64_t length = 0;
  const std::string_view digits = *declared;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // A number too big for 64 bits counts as too large. One that does not parse to its end, such as
  // "12x", is not judged here; on_body still counts the bytes that really arrive.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == digits.data() + digits.size() &&
         length > t.options.max_body_bytes;
}

void on_headers_end(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  // After a 100 or 103, headers_done stays false and nothing is delivered.
  if (code < 200) return;  // an interim answer; the real one follows
  t.status = static_cast<std::uint16_t>(code > 65535 ? 65535 : code);
  t.headers_done = true;
  // A 302 without a Location, or with max_redirects at 0, is a final answer: its head and body go
  // to the caller like those of a 200.
  t.following = is_redirect_status(t.status) && t.options.max_redirects > 0 &&
                find_header(t.headers, "location").has_value();
  // The head goes out before any body piece, as curl calls on_body only after the headers have
  // ended. A redirect that is followed delivers no head.
  if (t.streaming && !t.following) {
    deliver_result(t, Response{t.status, t.headers, {}, t.request.url});
    t.head_delivered = true;
  }
  // receiver_accepts comes last in the condition so that accept() is not called for a redirect
  // that will be followed.
  if (t.receiving && !t.following && !receiver_accepts(t)) t.body_refused = true;
}

// curl calls this once per complete header line. Returning the line's length lets the transfer go
// on; any other count ends it with a write error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim one): only the last answer's headers count.
    t.headers.clear();
    t.headers_done = false;
    return length;
  }
  const std::string_view content = trim_ows(line);
  if (content.empty()) {
    on_headers_end(t);
    if (t.body_refused) return 0;  // curl ends the transfer; the head is the answer
    if (t.headers_done && declared_too_large(t)) {
      t.body_too_large = true;
      return 0;  // curl ends the transfer with a write error
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;  // folded or broken line: ignored
  t.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                         std::string(trim_ows(line.substr(colon + 1))));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Reporting the piece as consumed lets curl read a followed redirect's body to its end without
  // storing it or passing it on.
  if (t.following || length == 0) return length;
  if (t.receiving) return hand_to_receiver(t, data, length);
  if (t.streaming) {
    // Copied because curl's buffer is valid only during this call, while the reader takes the
    // chunk later.
    Chunk chunk(std::string(data, length));
    if (!offer_chunk(t, chunk)) {
      // The reader is behind: curl keeps this piece and hands it over again on resume.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return length;
  }
  if (t.request.sink) {
    if (!t.request.sink(std::string_view(data, length))) {
      t.sink_stopped = true;
      return 0;
    }
    return length;
  }
  // Compares with the room left, so that adding sizes cannot overflow, and std::min keeps the
  // subtraction from wrapping below zero. With a cap of 100 and 90 bytes held, a piece of 10 is
  // appended and one of 11 ends the transfer.
  if (length > t.options.max_body_bytes - std::min(t.body.size(), t.options.max_body_bytes)) {
    t.body_too_large = true;
    return 0;
  }
  t.body.append(data, length);
  return length;
}

// The sensitive flag alone decides what is masked; the name is still printed, as in "Accept: a,
// Authorization: <sensitive>".
std::string redacted_headers(const Request& request) {
  std::string out;
  for (const Header& header : request.headers) {
    if (!out.empty()) out += ", ";
    out += header.name;
    out += ": ";
    out += header.sensitive ? std::string_view("<sensitive>") : std::string_view(header.value);
  }
  return out;
}

// curl_easy_setopt is variadic and reads its argument in the type the option expects, which is why
// callers pass 1L or a curl_off_t and not a plain int.
template <class V>
bool set(CURL* easy, CURLoption option, V value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// On failure curl_slist_append returns null and leaves the old list as it was, so `list` changes
// only on success and release_hop can still free it.
bool append_header(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

// CURLOPT_POSTFIELDS does not copy the data: curl reads straight from t.request, whose body must
// stay unchanged until the hop is over. The explicit size lets a body contain zero bytes. Setting
// the fields also turns the request into a POST, which set_method relies on.
bool set_body(Transfer& t) {
  CURL* e = t.easy;
  const Request& r = t.request;
  if (const auto* json = std::get_if<JsonBody>(&r.body)) {
    return append_header(t.header_list, "Content-Type: application/json") &&
           set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->text.size())) &&
           set(e, CURLOPT_POSTFIELDS, json->text.c_str());
  }
  if (const auto* raw = std::get_if<RawBody>(&r.body)) {
    return (raw->content_type.empty() ||
            append_header(t.header_list, "Content-Type: " + raw->content_type)) &&
           set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->data.size())) &&
           set(e, CURLOPT_POSTFIELDS, raw->data.data());
  }
  // curl copies names, data and types into the parts, so only t.mime has to outlive this call. A
  // form left half built by a failure stays in t.mime for release_hop to free.
  if (const auto* form = std::get_if<MultipartBody>(&r.body)) {
    t.mime = curl_mime_init(e);
    if (t.mime == nullptr) return false;
    for (const FormPart& p : form->parts) {
      curl_mimepart* part = curl_mime_addpart(t.mime);
      if (part == nullptr || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
          curl_mime_data(part, p.data.data(), p.data.size()) != CURLE_OK) {
        return false;
      }
      if (p.file_name && curl_mime_filename(part, p.file_name->c_str()) != CURLE_OK) return false;
      if (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK) {
        return false;
      }
    }
    return set(e, CURLOPT_MIMEPOST, t.mime);
  }
  // No body: a POST still says Content-Length: 0.
  if (r.method == Method::Get || r.method == Method::Head) return true;
  return set(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) && set(e, CURLOPT_POSTFIELDS, "");
}

// For GET and HEAD set_body is not called, so a body in the request is ignored.
bool set_method(Transfer& t) {
  CURL* e = t.easy;
  switch (t.request.method) {
    case Method::Get:
      return set(e, CURLOPT_HTTPGET, 1L);
    case Method::Head:
      // Besides sending HEAD, this tells curl not to wait for a body, whatever Content-Length
      // says.
      return set(e, CURLOPT_NOBODY, 1L);
    case Method::Post:
      return set_body(t);
    case Method::Put:
    case Method::Patch:
    case Method::Delete:
      // set_body has made the request a POST; CURLOPT_CUSTOMREQUEST then replaces just the verb
      // and keeps the body handling.
      return set_body(t) && set(e, CURLOPT_CUSTOMREQUEST, method_name(t.request.method).data());
  }
  return false;
}

}  // namespace

// Must follow release_hop when an earlier hop used this Transfer, since the handle pointer is
// overwritten. On failure, whatever was already made stays in `t`, and release_hop copes with a
// partial set.
HttpResult<void> prepare_hop(Transfer& t) {
  const auto failed = [&](std::string_view what) {
    return std::unexpected(
        Error{Error::Kind::Build,
              fmt::format("cannot set up request for url ({}): {}", t.request.url, what),
              {}});
  };
  t.status = 0;
  t.headers.clear();
  t.headers_done = false;
  t.following = false;
  t.body_too_large = false;
  t.body_refused = false;
  t.hold_until.reset();
  t.body.clear();
  t.error_text.fill('\0');

  const Timeouts limits = t.timeouts();
  long total_ms = 0;
  // Each hop gets what is left of the whole exchange: with 30 s allowed and 12 s spent on earlier
  // hops, this one gets 18000 ms. curl reads a time-out of 0 as no limit, so a spent deadline has
  // to fail here; less than 1 ms left is cut to 0 and fails too.
  if (t.deadline) {
    const auto left = std::chrono::duration_cast<Millis>(*t.deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return std::unexpected(Error{Error::Kind::Timeout,
                                   fmt::format("error sending request for url ({}): operation "
                                               "timed out",
                                               t.request.url),
                                   {}});
    }
    total_ms = static_cast<long>(left.count());
  }

  t.easy = curl_easy_init();
  if (t.easy == nullptr) return failed("no easy handle");
  CURL* e = t.easy;
  bool ok = set(e, CURLOPT_PRIVATE, static_cast<void*>(&t)) &&
            set(e, CURLOPT_URL, t.request.url.c_str()) &&
            set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
            // Redirects are ours: curl would carry custom headers such as Authorization along.
            set(e, CURLOPT_FOLLOWLOCATION, 0L) && set(e, CURLOPT_NOSIGNAL, 1L) &&
            set(e, CURLOPT_ERRORBUFFER, t.error_text.data()) &&
            set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) &&
            set(e, CURLOPT_TIMEOUT_MS, total_ms) && set(e, CURLOPT_HEADERFUNCTION, &on_header) &&
            set(e, CURLOPT_HEADERDATA, &t) && set(e, CURLOPT_WRITEFUNCTION, &on_body) &&
            set(e, CURLOPT_WRITEDATA, &t) && set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            // Our headers go to the origin only, never into a proxy's CONNECT.
            set(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)) &&
            set(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (ok && !t.options.user_agent.empty()) {
    ok = set(e, CURLOPT_USERAGENT, t.options.user_agent.c_str());
  }
  if (ok && !t.options.test_ca_file.empty()) {
    ok = set(e, CURLOPT_CAINFO, t.options.test_ca_file.c_str());
  }
  if (ok && limits.read) {
    // No byte for the read limit ends the exchange: curl's low-speed check at 1 byte/s, in
    // whole seconds, rounded up.
    const auto seconds = (limits.read->count() + 999) / 1000;
    // 1500 ms becomes 2 s. A limit of 0 ms becomes 1 s, because a time of 0 would switch curl's
    // check off.
    ok = set(e, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
         set(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds < 1 ? 1 : seconds));
  }
  // The body as the server sent it, so byte counts, ranges and digests refer to the file.
  if (ok && t.options.raw_content) ok = set(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (ok && t.streaming) ok = set(e, CURLOPT_BUFFERSIZE, kStreamBufferSize);
  if (ok && t.receiving) ok = set(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  // Both ends are inclusive: first 100 and last 199 give "100-199", and no last gives "100-",
  // everything from byte 100 on.
  if (ok && t.request.range) {
    t.range_text = t.request.range->last
                       ? fmt::format("{}-{}", t.request.range->first, *t.request.range->last)
                       : fmt::format("{}-", t.request.range->first);
    ok = set(e, CURLOPT_RANGE, t.range_text.c_str());
  }
  // The finished list is handed to curl only after set_method, which may still add a Content-Type.
  // curl keeps the pointer without copying the list, so the list must live as long as the handle.
  for (const Header& header : t.request.headers) {
    if (!ok) break;
    // "Name;" is curl's notation for a header with an empty value. "Name:" would instead remove
    // the header, which is how the "Expect:" entry below works.
    ok = append_header(t.header_list, header.value.empty() ? header.name + ";"
                                                           : header.name + ": " + header.value);
  }
  // No "Expect: 100-continue" round trip before a body.
  ok = ok && append_header(t.header_list, "Expect:") && set_method(t) &&
       set(e, CURLOPT_HTTPHEADER, t.header_list);
  if (!ok) return failed("curl refused an option");

  KRVN_TRACE(kTransferTarget, "http: {} {} [{}]", method_name(t.request.method), t.request.url,
             redacted_headers(t.request));
  return {};
}

// The easy handle goes first because it still refers to the form and the header list. Nulling each
// pointer makes a second call harmless, and the two pause flags are cleared because they described
// the freed handle.
void release_hop(Transfer& t) {
  if (t.easy != nullptr) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  if (t.mime != nullptr) curl_mime_free(t.mime);
  t.mime = nullptr;
  if (t.header_list != nullptr) curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
  t.paused = false;
  t.held = false;
}

Error transfer_error(const Transfer& t, CURLcode code) {
  using Kind = Error::Kind;
  // Used for codes the switch does not name: a connection lost after the headers is a Body error,
  // one lost before them a Transport error. A write error caused by our own callbacks lands here
  // too, as the Transfer's stop flags are not looked at.
  Kind kind = t.headers_done ? Kind::Body : Kind::Transport;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = Kind::Timeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = Kind::Connect;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      kind = Kind::Tls;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kind = Kind::InvalidRequest;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = Kind::Redirect;
      break;
    default:
      break;
  }
  // prepare_hop zeroes the buffer, so an empty text means curl wrote no detail for this hop.
  const std::string_view detail =
      t.error_text[0] != '\0' ? std::string_view(t.error_text.data()) : curl_easy_strerror(code);
  // The total limit and the read limit both end in CURLE_OPERATION_TIMEDOUT; only curl's message
  // tells them apart. The text then gives the configured milliseconds, not the rounded seconds
  // curl was set to.
  if (const auto read = t.timeouts().read;
      code == CURLE_OPERATION_TIMEDOUT && read && detail.starts_with("Operation too slow")) {
    return Error{kind,
                 t.headers_done
                     ? fmt::format("error reading a body from connection: operation timed out "
                                   "(no data for {} ms)",
                                   read->count())
                     : fmt::format("error sending request for url ({}): operation timed out (no "
                                   "answer for {} ms)",
                                   t.request.url, read->count()),
                 {}};
  }
  std::string text =
      t.headers_done ? fmt::format("error reading a body from connection: {}", detail)
                     : fmt::format("error sending request for url ({}): {}", t.request.url, detail);
  return Error{kind, std::move(text), {}};
}

Error body_too_large_error(const Transfer& t) {
  return Error{Error::Kind::Body,
               fmt::format("error reading a body from connection: the answer is larger than {} "
                           "bytes",
                           t.options.max_body_bytes),
               {}};
}

// Without the second try, a reader that emptied the channel between the failed send and the store
// would have seen no flag, and the transfer could stay paused with nobody to resume it.
bool offer_chunk(Transfer& t, Chunk& chunk) {
  auto& channel = t.delivery->chunks;
  if (channel.try_send(asio::error_code{}, std::move(chunk))) return true;
  // Full. Said before the last try: a receive that makes room after it sees the flag.
  t.delivery->stalled.store(true);
  return channel.try_send(asio::error_code{}, std::move(chunk));
}

// try_send does not wait, so a slow reader cannot hold up the engine thread.
void deliver_result(Transfer& t, HttpResult<Response> result) {
  t.delivery->result.try_send(asio::error_code{}, std::move(result));
}

}  // namespace krvn::http
