/*
 * Prepares the URL and headers of a request before it is sent, and decides where and in what form
 * it goes on after a redirect. URLs are taken apart and rebuilt by curl's URL parser, so relative
 * locations, default ports and query encoding follow its rules. On a redirect the engine first
 * resolves the target, then asks whether the body may go there, removes credentials if the origin
 * changes, and rewrites the method last. No state is kept between calls; the last two steps change
 * the request in place.
 */
#include "http/redirect.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "common/text.hpp"

namespace krvn::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string that curl allocated, which has to go back through curl_free on every path out of
// part.
struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

// A component the URL lacks and a failed lookup both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  CurlString out;
  if (curl_url_get(url, which, &out.text, flags) != CURLUE_OK || out.text == nullptr) {
    return std::nullopt;
  }
  return std::string(out.text);
}

Error invalid(std::string text) { return Error{Error::Kind::InvalidRequest, std::move(text), {}}; }

bool allowed_scheme(const std::optional<std::string>& scheme) {
  return scheme && (*scheme == "http" || *scheme == "https");
}

// Parses an absolute URL; nullptr when curl does not take it.
UrlHandle parse(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return nullptr;
  // curl needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  // Without flags curl guesses no scheme, so `example.com/a` is refused rather than read as http.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view text) {
  UrlHandle url = parse(text);
  if (!url) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{common::ascii_lower(*scheme), common::ascii_lower(*host), *port};
}

bool is_token_char(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kExtra.find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_lower(a) == common::ascii_lower(b);
}

}  // namespace

HttpResult<std::string> request_url(const Request& request) {
  UrlHandle url = parse(request.url);
  if (!url) return std::unexpected(invalid(fmt::format("invalid URL `{}`", request.url)));
  if (!allowed_scheme(part(url.get(), CURLUPART_SCHEME))) {
    return std::unexpected(
        invalid(fmt::format("invalid URL `{}`: only http and https are allowed", request.url)));
  }
  for (const auto& [name, value] : request.query) {
    const std::string pair = name + "=" + value;
    if (curl_url_set(url.get(), CURLUPART_QUERY, pair.c_str(),
                     CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      return std::unexpected(invalid(fmt::format("invalid query parameter `{}`", name)));
    }
  }
  auto full = part(url.get(), CURLUPART_URL);
  if (!full) return std::unexpected(invalid(fmt::format("invalid URL `{}`", request.url)));
  return *full;
}

HttpResult<void> check_headers(const Request& request) {
  for (const Header& header : request.headers) {
    if (header.name.empty() ||
        !std::all_of(header.name.begin(), header.name.end(), is_token_char)) {
      return std::unexpected(invalid("invalid header name"));
    }
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it. A line break in a value would end the header early and turn the rest into
    // further header lines.
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // The value itself stays out of the text: it may be a credential.
      return std::unexpected(invalid(fmt::format("invalid value for header `{}`", header.name)));
    }
  }
  return {};
}

// Not every 3xx counts: 300 and 304 give false.
bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpResult<std::string> redirect_target(std::string_view current, std::string_view location) {
  const auto refused = [&](std::string_view why) {
    return std::unexpected(
        Error{Error::Kind::Redirect,
              fmt::format("error following redirect for url ({}): {}", current, why),
              {}});
  };
  UrlHandle url = parse(current);
  if (!url) return refused("invalid URL");
  const std::string target(common::trim(location));
  // A relative Location is resolved against the URL that answered.
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return refused("invalid redirect location");
  }
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  // Checked on the resolved URL, so relative and absolute locations pass the same test. Past this
  // point the scheme is present and is exactly http or https.
  if (!allowed_scheme(scheme)) return refused("redirect to a scheme other than http or https");
  // Parsed anew from the text, since the handle holds the target by now. The step up from http to
  // https is let through.
  auto from = origin_of(current);
  if (from && from->scheme == "https" && *scheme == "http") {
    return refused("redirect from https to http refused");
  }
  auto full = part(url.get(), CURLUPART_URL);
  if (!full) return refused("invalid redirect location");
  return *full;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  // A URL that does not parse matches nothing, not even itself, so doubt leads to credentials
  // being removed.
  return oa && ob && *oa == *ob;
}

HttpResult<void> check_body_may_follow(const Request& request, std::uint16_t status,
                                       std::string_view target) {
  const bool keeps_body = status == 307 || status == 308;
  if (!keeps_body || std::holds_alternative<std::monostate>(request.body) ||
      same_origin(request.url, target)) {
    return {};
  }
  return std::unexpected(
      Error{Error::Kind::Redirect,
            fmt::format("error following redirect for url ({}): a request body is not sent on to "
                        "another origin",
                        request.url),
            {}});
}

void strip_credentials(Request& request) {
  static constexpr std::array<std::string_view, 3> kCredentialHeaders = {
      "authorization", "proxy-authorization", "cookie"};
  // The headers are gone for the rest of the chain: a later redirect back to the first origin does
  // not bring them back. A listed name is removed even if it was not marked sensitive.
  std::erase_if(request.headers, [](const Header& header) {
    return header.sensitive ||
           std::any_of(kCredentialHeaders.begin(), kCredentialHeaders.end(),
                       [&](std::string_view name) { return iequals(header.name, name); });
  });
}

void rewrite_for_redirect(Request& request, std::uint16_t status) {
  // A 303 turns every method but HEAD into GET; 301 and 302 do so for POST alone. A POST answered
  // with 302 goes on as GET, a PUT stays a PUT, and 307 or 308 change nothing.
  const bool to_get = (status == 303 && request.method != Method::Head) ||
                      ((status == 301 || status == 302) && request.method == Method::Post);
  if (!to_get) return;
  request.method = Method::Get;
  request.body = std::monostate{};
  // These describe the body just dropped; a content length left behind would announce bytes that
  // are never sent.
  std::erase_if(request.headers, [](const Header& header) {
    return iequals(header.name, "content-type") || iequals(header.name, "content-length");
  });
}

}  // namespace krvn::http
