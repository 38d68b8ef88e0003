/*
 * Extracts a token pair from a JSON auth answer and, as a separate step, judges whether a pair can
 * be used. Reading asks only that both strings exist, so an empty or overlong token still comes
 * back as part of a pair. A caller that needs usable tokens has to pass the result to
 * token_pair_fault as well.
 */
#include "api/tokens.hpp"

#include <array>
#include <string>
#include <string_view>

namespace krvn::api {

namespace {

constexpr std::array<std::string_view, 4> kAccessNames = {"access_token", "access", "token", "jwt"};
constexpr std::array<std::string_view, 2> kRefreshNames = {"refresh_token", "refresh"};

// The first member of `names` holding a string; members of other types count as absent.
template <std::size_t N>
const std::string* first_string(const common::Json& object,
                                const std::array<std::string_view, N>& names) {
  // The order of `names` decides, not the order in the object: with access_token set to 5 and jwt
  // and token both strings, token wins.
  for (std::string_view name : names) {
    auto it = object.find(name);
    if (it != object.end() && it->is_string()) return it->get_ptr<const std::string*>();
  }
  return nullptr;
}

std::optional<std::string> token_fault(std::string_view which, std::string_view token) {
  if (token.empty()) return std::string(which) + " is empty";
  if (token.size() > kMaxTokenBytes) {
    return std::string(which) + " is longer than " + std::to_string(kMaxTokenBytes) + " bytes";
  }
  for (const char c : token) {
    // Bytes from 0x80 up fail whether char is signed (negative, below '!') or unsigned (above
    // '~').
    if (c < '!' || c > '~') return std::string(which) + " holds a byte that is not visible ASCII";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> token_pair_fault(const TokenPair& pair) {
  if (auto fault = token_fault("the access token", pair.access)) return fault;
  return token_fault("the refresh token", pair.refresh);
}

std::optional<TokenPair> read_token_pair(const common::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const common::Json* source = &value;
  if (auto it = value.find("tokens"); it != value.end() && it->is_object()) source = &*it;

  const std::string* access = first_string(*source, kAccessNames);
  const std::string* refresh = first_string(*source, kRefreshNames);
  if (access == nullptr || refresh == nullptr) return std::nullopt;
  return TokenPair{*access, *refresh};
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::TokenPair);
