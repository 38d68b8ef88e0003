#include "api/errors.hpp"

#include "common/text.hpp"

namespace krvn::api {

namespace {

constexpr std::size_t kBodyMessageChars = 200;

// The first `count` characters (scalar values) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

AppError error_from_http(const http::Error& error) {
  if (error.status) {
    if (*error.status == 401) return AppError::unauthorized();
    return AppError::api(*error.status, "", common::lossy_utf8(error.text));
  }
  if (error.kind == http::Error::Kind::Cancelled) return AppError::cancelled();
  return AppError::network(common::lossy_utf8(error.text));
}

AppError error_from_json(std::string_view description) {
  return AppError::other("json: " + common::lossy_utf8(description));
}

AppError bad_response(std::string_view description) {
  return AppError::other("bad response: " + common::lossy_utf8(description));
}

// Delta-seconds only; the digit rule already refuses controls, blanks and non-ASCII bytes.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  return common::parse_decimal_u64(value);
}

AppError error_from_answer(std::uint16_t status, const http::HeaderList& headers,
                           std::string_view body) {
  std::optional<std::uint64_t> retry_after;
  if (auto value = http::find_header(headers, "retry-after")) {
    retry_after = parse_retry_after(*value);
  }
  // A body that is not a usable error record only means there is none.
  const ApiErrorBody parsed = common::parse<ApiErrorBody>(body).value_or(ApiErrorBody{});
  const std::optional<std::string>& code = parsed.error;

  std::string message;
  if (parsed.message) {
    message = *parsed.message;
  } else if (code) {
    message = *code;
  } else if (!common::trim(body).empty()) {
    message = first_chars(common::lossy_utf8(body), kBodyMessageChars);
  } else if (auto reason = http::reason_phrase(status); !reason.empty()) {
    message = reason;
  } else {
    message = "request failed";
  }

  if (status == 401) {
    // Only a plain 401 lets the session rule refresh; a refused sign-in is an ordinary answer.
    if (code == "invalid_credentials") return AppError::api(401, *code, std::move(message));
    return AppError::unauthorized();
  }
  if (status == 429) {
    return AppError::rate_limited(retry_after, code.value_or("too_many_requests"),
                                  std::move(message));
  }
  return AppError::api(status, code.value_or(""), std::move(message));
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::ApiErrorBody);
