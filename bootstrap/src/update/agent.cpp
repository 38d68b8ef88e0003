/*
 * Performs HTTP GETs over one reused libcurl handle and follows redirects itself. UpdateAgent::get
 * loops with a fresh Hop per request: on_header feeds it header lines, decide() settles at the end
 * of a header block whether to read the body, redirect or stop, and on_write passes body pieces to
 * the caller. Why a callback stopped is kept in Hop::stop, which get reads before curl's result
 * code, since a deliberate abort also looks like a curl error. Successive calls share the handle
 * and error buffer in Impl, so calls on one agent must not overlap.
 */
#include "update/agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "update/names.hpp"

namespace krvn::bootstrap::update {
namespace {

constexpr long kReceiveBufferBytes = 64 * 1024;

// Libcurl's process-wide setup has to precede the first easy handle; call_once keeps agents built
// on several threads from running it twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a curl URL handle for one scope. A part that is absent or cannot be read comes back as an
// empty string.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The URL's scheme, lower case, when the text is an absolute URL with a host.
std::string scheme_of(std::string_view url, std::string* normalised = nullptr,
                      unsigned int flags = 0) {
  UrlHandle u;
  if (u.h == nullptr) return {};
  // With flags 0 curl refuses text without a scheme and schemes it does not support, so both end
  // as an empty result.
  if (curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK) return {};
  if (u.get(CURLUPART_HOST).empty()) return {};
  if (normalised != nullptr) *normalised = u.get(CURLUPART_URL);
  return common::ascii_lower(u.get(CURLUPART_SCHEME));
}

// Gives the address in curl's normalised form, or nothing when the variable is unset, blank or
// unusable, so the caller can try the next. A bare proxy:8080 is read as an http proxy.
std::optional<std::string> valid_proxy(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string text(common::trim(value));
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  std::string normalised;
  // The socks schemes are not URL schemes curl can fetch, so parsing needs the flag; the list
  // below then does the narrowing.
  auto scheme = scheme_of(text, &normalised, CURLU_NON_SUPPORT_SCHEME);
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) return std::nullopt;
  return normalised;
}

// Other 3xx answers such as 300 and 304 are not followed and go to on_head like any final head.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// State of one hop (one request without redirects).
struct Hop {
  // kNone leaves the verdict to curl's return code; the others name why a callback cut the
  // transfer short.
  enum class Stop { kNone, kRedirect, kStatus, kDeclined, kSink, kFailed };

  const HeadFn* on_head = nullptr;
  const BodyFn* on_body = nullptr;
  ResponseHead head;
  std::optional<std::string> location;
  // Set when decide accepts the head; from then on header lines are trailers and a curl failure
  // counts as kBody.
  bool in_body = false;
  Stop stop = Stop::kNone;
  std::string stop_text;

  // End of one header block. false aborts the transfer.
  bool decide() {
    if (head.status < 200) return true;  // an interim answer; the real one follows
    // Tested before on_head, so the caller never sees a head that is being left behind. A 302
    // without Location is not a redirect here and is judged like a final answer.
    if (is_followed_redirect(head.status) && location) {
      stop = Stop::kRedirect;
      return false;
    }
    if (head.status >= 400 && head.status <= 599) {
      stop = Stop::kStatus;
      return false;
    }
    if (*on_head && !(*on_head)(head)) {
      stop = Stop::kDeclined;
      return false;
    }
    in_body = true;
    return true;
  }

  // Consumes one raw header line. A status line starts a new head, the blank line triggers decide,
  // and a repeated field keeps its last value.
  bool header_line(std::string_view line) {
    if (in_body) return true;  // trailers
    if (line.starts_with("HTTP/")) {
      // Forget the fields of an earlier block, so a Location or length sent with a 103 cannot pass
      // for the final answer's.
      head = {};
      location.reset();
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        long code = 0;
        // Reads at most three digits: in HTTP/1.1 200 OK the space is at 8, so places 9 to 11 give
        // 2, 20, 200.
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + (line[i] - '0');
        }
        head.status = code;
      }
      return true;
    }
    if (line == "\r\n" || line == "\n") return decide();
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    auto name = common::ascii_lower(line.substr(0, colon));
    auto value = std::string(trim_header_value(line.substr(colon + 1)));
    if (name == "content-length")
      head.content_length = std::move(value);
    else if (name == "content-type")
      head.content_type = std::move(value);
    else if (name == "location")
      location = std::move(value);
    return true;
  }
};

// Returning 0 makes curl abort. Exceptions, including those thrown by on_head, become kFailed
// because they must not unwind through curl's C frames.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  try {
    return hop->header_line(std::string_view(data, size * count)) ? size * count : 0;
  } catch (const std::exception& e) {
    hop->stop = Hop::Stop::kFailed;
    hop->stop_text = e.what();
    return 0;
  }
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  if (!hop->in_body || !*hop->on_body) return size * count;  // body of an interim answer
  try {
    auto result = (*hop->on_body)(std::string_view(data, size * count));
    if (result) return size * count;
    hop->stop = Hop::Stop::kSink;
    hop->stop_text = std::move(result.error());
  } catch (const std::exception& e) {
    hop->stop = Hop::Stop::kSink;
    hop->stop_text = e.what();
  }
  // Unlike 0, this value cannot be taken for the full count of an empty piece, so curl is sure to
  // fail the transfer.
  return CURL_WRITEFUNC_ERROR;
}

std::unexpected<RequestFailure> failure(FailurePoint point, std::string text) {
  return std::unexpected(RequestFailure{point, std::move(text)});
}

}  // namespace

ProxyChoice proxy_from_environment() {
  ProxyChoice choice;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (auto proxy = valid_proxy(std::getenv(name))) {
      choice.proxy = std::move(*proxy);
      break;
    }
  }
  // A NO_PROXY that is set but empty still hides no_proxy, since only an unset variable falls
  // through.
  const char* no_proxy = std::getenv("NO_PROXY");
  if (no_proxy == nullptr) no_proxy = std::getenv("no_proxy");
  if (no_proxy != nullptr) choice.no_proxy = std::string(common::trim(no_proxy));
  return choice;
}

bool is_http_url(std::string_view url) {
  auto scheme = scheme_of(url);
  return scheme == "http" || scheme == "https";
}

// Held by pointer, so the error buffer curl writes to keeps its address when the agent is moved. A
// moved-from agent has no Impl and may only be assigned to or destroyed.
struct UpdateAgent::Impl {
  AgentSettings settings;
  ProxyChoice proxy;
  CURL* curl = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Curl does not fill the buffer for every failure, so the generic text of the code stands in.
  std::string error_text(CURLcode rc) const {
    std::string text = error.data();
    return text.empty() ? curl_easy_strerror(rc) : text;
  }
};

UpdateAgent::UpdateAgent(AgentSettings settings) : impl_(std::make_unique<Impl>()) {
  global_init();
  if (settings.user_agent.empty()) settings.user_agent = user_agent();
  impl_->settings = std::move(settings);
  impl_->proxy = proxy_from_environment();
  impl_->curl = curl_easy_init();
}

UpdateAgent::~UpdateAgent() = default;
UpdateAgent::UpdateAgent(UpdateAgent&&) noexcept = default;
UpdateAgent& UpdateAgent::operator=(UpdateAgent&&) noexcept = default;

const AgentSettings& UpdateAgent::settings() const { return impl_->settings; }
const ProxyChoice& UpdateAgent::proxy() const { return impl_->proxy; }

std::expected<std::string, std::string> redirect_target(const std::string& current,
                                                        const std::string& location) {
  // Setting a second URL on the same handle resolves it against the first: from path /a/b, a
  // location of c leads to /a/c. Other schemes curl accepts pass here and are stopped by
  // is_http_url on get's next pass.
  UrlHandle u;
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("invalid redirect location: " + location);
  }
  std::string target = u.get(CURLUPART_URL);
  // The package and its signature came over TLS; a plain hop after that could be tampered with.
  if (scheme_of(current) == "https" && scheme_of(target) == "http") {
    return std::unexpected("redirect from https to http refused: " + target);
  }
  return target;
}

std::expected<ResponseHead, RequestFailure> UpdateAgent::get(const std::string& url,
                                                             const HeadFn& on_head,
                                                             const BodyFn& on_body) {
  if (impl_->curl == nullptr) return failure(FailurePoint::kRequest, "cannot create http client");
  const auto& s = impl_->settings;
  // Fixed once for all hops: of 120000 ms, a first hop that takes 30000 leaves the second 90000.
  const auto deadline = std::chrono::steady_clock::now() + s.overall_timeout;
  std::string current = url;
  // Redirects are followed here rather than by curl so that every hop gets the same checks
  // (scheme, status, remaining time) and the head that decides is the final one.
  for (long redirects = 0;; ++redirects) {
    if (!is_http_url(current)) {
      return failure(FailurePoint::kRequest, "url is not http or https: " + current);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Curl takes a timeout of 0 as no limit, so less than one whole millisecond left must end the
    // request here.
    if (left.count() <= 0) {
      return failure(FailurePoint::kRequest,
                     fmt::format("request timed out after {} ms", s.overall_timeout.count()));
    }
    Hop hop;
    hop.on_head = &on_head;
    hop.on_body = &on_body;
    CURL* c = impl_->curl;
    // Clears the previous hop's options but keeps live connections and the DNS cache, so every
    // option has to be set again.
    curl_easy_reset(c);
    impl_->error.fill('\0');
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Curl unpacks gzip before on_write, so on_body gets decoded bytes while content_length still
    // holds the length as sent.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Explicit values, so curl reads no proxy variable of its own.
    curl_easy_setopt(c, CURLOPT_PROXY, impl_->proxy.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, impl_->proxy.no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no head
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error.data());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    // Socket reads of up to 64 KiB rather than curl's 16: a quarter of the system calls for a
    // large package (curl still hands the body on in pieces of at most 16 KiB).
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);

    CURLcode rc = curl_easy_perform(c);
    if (hop.stop == Hop::Stop::kNone && rc == CURLE_OK && !hop.in_body) {
      // A head without the blank line that ends it (never seen from a real server).
      if (!hop.decide() && hop.stop == Hop::Stop::kNone) hop.stop = Hop::Stop::kDeclined;
    }
    switch (hop.stop) {
      case Hop::Stop::kRedirect: {
        // With max_redirects at 10, redirects runs 0 to 9 for the ten that are followed and the
        // eleventh fails.
        if (redirects + 1 > s.max_redirects) {
          return failure(FailurePoint::kRequest,
                         fmt::format("too many redirects (more than {})", s.max_redirects));
        }
        auto target = redirect_target(current, *hop.location);
        if (!target) return failure(FailurePoint::kRequest, std::move(target.error()));
        current = std::move(*target);
        // Goes on with the outer loop, not the switch: the new address gets the scheme and time
        // checks.
        continue;
      }
      case Hop::Stop::kStatus:
        return failure(FailurePoint::kRequest, fmt::format("http status: {}", hop.head.status));
      case Hop::Stop::kDeclined:
        // Declining is not an error: the caller gets the head and judges the status itself.
        return hop.head;
      case Hop::Stop::kSink:
        return failure(FailurePoint::kSink, std::move(hop.stop_text));
      case Hop::Stop::kFailed:
        return failure(hop.in_body ? FailurePoint::kBody : FailurePoint::kRequest,
                       std::move(hop.stop_text));
      case Hop::Stop::kNone:
        break;
    }
    if (rc != CURLE_OK) {
      return failure(hop.in_body ? FailurePoint::kBody : FailurePoint::kRequest,
                     impl_->error_text(rc));
    }
    return hop.head;
  }
}

// Scans the table in order; the views returned point at string literals and stay valid for the
// whole run.
std::string_view reason_phrase(long status) {
  struct Reason {
    long code;
    std::string_view text;
  };
  // clang-format off
  static constexpr Reason kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // clang-format on
  for (const auto& r : kReasons) {
    if (r.code == status) return r.text;
  }
  return "<unknown status code>";
}

}  // namespace krvn::bootstrap::update
