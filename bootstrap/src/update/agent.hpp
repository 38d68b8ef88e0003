// The HTTP agent of one update run: the check builds it and the download reuses it, so the
// same user agent, time limits, proxy and redirect rules bind both requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::bootstrap::update {

struct AgentSettings {
  std::string user_agent;                              // empty: user_agent()
  std::chrono::milliseconds overall_timeout{120'000};  // one request, redirects and body included
  std::chrono::milliseconds connect_timeout{8'000};
  long max_redirects = 10;
};

// The proxy picked from the environment when the agent is built.
struct ProxyChoice {
  std::string proxy;     // empty: direct
  std::string no_proxy;  // NO_PROXY, else no_proxy; empty: none
};

// First valid of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy; a
// variable that is set but not a proxy address is passed over.
ProxyChoice proxy_from_environment();

// The head of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::optional<std::string> content_length;  // raw header value
  std::optional<std::string> content_type;
};

// What a failed request got to: the failure texts of the stages differ by it.
enum class FailurePoint {
  kRequest,  // no usable response (connection, TLS, time-out before the head, 4xx/5xx)
  kBody,     // the transfer broke while the body was read
  kSink,     // the body consumer refused a piece (its own text)
};

struct RequestFailure {
  FailurePoint point;
  std::string text;
};

// Called once with the final head: true to read the body, false to drop it.
using HeadFn = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body; an error text stops the transfer.
using BodyFn = std::function<std::expected<void, std::string>(std::string_view piece)>;

// True for an absolute http:// or https:// URL (the only schemes the agent talks).
bool is_http_url(std::string_view url);

// Where a redirect seen at `current` leads: `location` resolved against it. Refused with a
// text: a location that is no URL, and a step from https down to http.
std::expected<std::string, std::string> redirect_target(const std::string& current,
                                                        const std::string& location);

class UpdateAgent {
 public:
  // Reads the proxy variables now.
  explicit UpdateAgent(AgentSettings settings = {});
  ~UpdateAgent();
  UpdateAgent(UpdateAgent&&) noexcept;
  UpdateAgent& operator=(UpdateAgent&&) noexcept;

  // One GET. A status from 400 to 599 fails at kRequest with "http status: N" and its body is
  // not read. Only http and https are fetched and followed.
  std::expected<ResponseHead, RequestFailure> get(const std::string& url, const HeadFn& on_head,
                                                  const BodyFn& on_body);

  const AgentSettings& settings() const;
  const ProxyChoice& proxy() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace krvn::bootstrap::update
