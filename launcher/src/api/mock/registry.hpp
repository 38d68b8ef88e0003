// The offline mock's accounts: one process-wide registry in memory, the tokens it mints and
// the resolution of a Bearer token to its account.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/mock/guarded.hpp"
#include "api/profile.hpp"
#include "api/tokens.hpp"
#include "core/error.hpp"

namespace krvn::api::mock {

struct MockAccount {
  User user;  // user.id is the account's id, the number its tokens carry
  std::string login;
  std::string password;
};

struct MockRegistry {
  std::vector<MockAccount> accounts;                    // in creation order
  std::map<std::string, std::uint64_t> refresh_tokens;  // good for one refresh each
  std::uint64_t next_id = 2;
  std::uint64_t issued = 0;  // pairs minted so far
};

using MockRegistryGuard = Guarded<MockRegistry>::Guard;

// The locked registry, created with the seed account on the first call; Other "mock registry
// poisoned" when an earlier holder ended abnormally while holding it.
Result<MockRegistryGuard> mock_registry();

struct IssuedTokens {
  User user;
  TokenPair tokens;
};

// Mints "mock-access-<id>" and "mock-refresh-<id>-<issued>" for `user` and records the refresh
// token. Call with the registry held.
IssuedTokens mock_issue_tokens(MockRegistry& registry, const User& user);

// The account named by an access token "mock-access-<u64>" (an optional '+'); Unauthorized for
// any other text or an unknown id.
Result<User> mock_account_for_token(std::string_view token);

// Spends a refresh token (each works once) and mints a new pair for its account; Unauthorized
// when the token is unknown, spent or its account is gone.
Result<TokenPair> mock_refresh(std::string_view refresh_token);

}  // namespace krvn::api::mock
