// The signed-in session's two tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/record.hpp"

namespace krvn::api {

struct TokenPair {
  std::string access;   // sent as "Bearer " + access
  std::string refresh;  // sent only to the refresh endpoint
  bool operator==(const TokenPair&) const = default;
};

// Takes the pair out of an auth answer: the "tokens" object when there is one (the outer
// members are then not consulted), else the value itself; the first string among the accepted
// names for each token. Nothing unless both are found.
std::optional<TokenPair> read_token_pair(const common::Json& value);

// Tokens go into request headers and the credential store: longer ones are no token.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;

// Why `pair` cannot be used ("the access token is empty", ...); nullopt when both tokens are
// non-empty, at most kMaxTokenBytes long and plain visible ASCII (no space, no control bytes).
std::optional<std::string> token_pair_fault(const TokenPair& pair);

}  // namespace krvn::api

// Stored form: {"access": ..., "refresh": ...}, both required.
template <>
struct krvn::common::Record<krvn::api::TokenPair> {
  using R = krvn::api::TokenPair;
  static constexpr std::string_view name = "TokenPair";
  static constexpr auto fields =
      std::make_tuple(required("access", &R::access), required("refresh", &R::refresh));
};

KRVN_RECORD_EXTERN(krvn::api::TokenPair);
