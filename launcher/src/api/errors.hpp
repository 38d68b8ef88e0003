// How HTTP failures, error answers and JSON failures become an AppError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/record.hpp"
#include "core/error.hpp"
#include "http/request.hpp"

namespace krvn::api {

// The error body the web API sends with a failed answer.
struct ApiErrorBody {
  std::optional<std::string> error;  // machine-readable code such as "invalid_credentials"
  std::optional<std::string> message;
  bool operator==(const ApiErrorBody&) const = default;
};

// An HTTP-client error: one that carries a status becomes Unauthorized (401) or Api; a
// cancelled request becomes Cancelled; everything else is Network with the client's text.
AppError error_from_http(const http::Error& error);

// Other "json: <description>".
AppError error_from_json(std::string_view description);

// Other "bad response: <description>".
AppError bad_response(std::string_view description);

// The mapping of a non-success answer (401, 429 and every other status).
AppError error_from_answer(std::uint16_t status, const http::HeaderList& headers,
                           std::string_view body);
inline AppError error_from_answer(const http::Response& response) {
  return error_from_answer(response.status, response.headers, response.body);
}

// A Retry-After value in whole seconds: visible ASCII and tabs only, an optional '+', then
// decimal digits that fit in 64 bits. Dates, fractions and signs give none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace krvn::api

template <>
struct krvn::common::Record<krvn::api::ApiErrorBody> {
  using R = krvn::api::ApiErrorBody;
  static constexpr std::string_view name = "ApiErrorBody";
  static constexpr auto fields =
      std::make_tuple(field("error", &R::error), field("message", &R::message));
};

KRVN_RECORD_EXTERN(krvn::api::ApiErrorBody);
