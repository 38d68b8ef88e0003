// URL rules of the engine: which URLs may be requested, where a redirect may lead and what a
// request loses on the way there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace krvn::http {

// The request's URL with its query appended (form-encoded), normalised; only http and https.
HttpResult<std::string> request_url(const Request& request);

// Header names and values that could smuggle a second header or line into the request.
HttpResult<void> check_headers(const Request& request);

bool is_redirect_status(std::uint16_t status);

// The absolute target of a Location value seen at `current`. Refused: targets that are not
// http or https, and any step from https down to http.
HttpResult<std::string> redirect_target(std::string_view current, std::string_view location);

// Same scheme, host and port (default ports filled in).
bool same_origin(std::string_view a, std::string_view b);

// A 307 or 308 keeps the body; to another origin that would hand it (a password, a token) to
// a host it was not meant for, so such a step is refused.
HttpResult<void> check_body_may_follow(const Request& request, std::uint16_t status,
                                       std::string_view target);

// Sensitive headers, and those that carry credentials whatever their flag, leave the request
// for good when it moves to another origin.
void strip_credentials(Request& request);

// 303 turns everything but HEAD into a GET, 301 and 302 turn a POST into a GET; such a GET
// drops the body. 307 and 308 keep method and body.
void rewrite_for_redirect(Request& request, std::uint16_t status);

}  // namespace krvn::http
