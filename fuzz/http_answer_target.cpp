// The mapping of an HTTP answer into a value or an AppError. The input is the answer: two
// bytes of status (big-endian), header lines "name: value" up to an empty line, then the body.
#include <cstdint>
#include <string>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "common/record.hpp"
#include "core/error.hpp"
#include "driver.hpp"
#include "http/request.hpp"

namespace krvn::fuzz {
namespace {

http::Response answer_of(std::string_view bytes) {
  http::Response response;
  if (bytes.size() < 2) return response;
  response.status = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                               static_cast<unsigned char>(bytes[1]));
  bytes.remove_prefix(2);
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    response.headers.emplace_back(std::string(name), std::string(value));
  }
  response.body = std::string(bytes);
  return response;
}

// What the page and the log get of an error, written the way the shell writes a reply.
void render(const AppError& error) {
  (void)error.display();
  (void)error.diagnostic();
  (void)error.to_page_json().dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

}  // namespace

void one_input(std::string_view bytes) {
  const http::Response response = answer_of(bytes);
  auto value = api::decode_answer<common::Json>(response);
  if (!value) {
    render(value.error());
    // A 2xx answer fails only on its body, never as an error of the API's own.
    const auto kind = value.error().kind();
    if (response.success() && (kind == AppError::Kind::Api || kind == AppError::Kind::Unauthorized ||
                               kind == AppError::Kind::RateLimited)) {
      fail("a 2xx answer mapped to an API error");
    }
  } else if (!response.success()) {
    fail("a non-2xx answer decoded as a value");
  }
  if (!response.success()) render(api::error_from_answer(response));
  auto tokens = api::decode_answer<api::TokenPair>(response);
  if (!tokens) render(tokens.error());
}

}  // namespace krvn::fuzz
