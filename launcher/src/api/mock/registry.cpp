/*
 * Keeps the mock's accounts and unspent refresh tokens in one mutex-guarded object, and mints and
 * resolves tokens against it. Access tokens are not stored: the id is read back from their text
 * and looked up. Refresh tokens are stored and removed on use. The mutex is not recursive, so code
 * that holds a guard must not call mock_registry, mock_account_for_token or mock_refresh;
 * mock_issue_tokens takes the locked registry instead.
 */
#include "api/mock/registry.hpp"

#include <optional>

#include "api/mock/sample_data.hpp"
#include "common/text.hpp"

namespace krvn::api::mock {

namespace {

constexpr std::string_view kAccessPrefix = "mock-access-";

Guarded<MockRegistry>& registry_instance() {
  static Guarded<MockRegistry> registry([] {
    MockRegistry r;
    r.accounts.push_back(
        MockAccount{seed_user(), std::string(kSampleLogin), std::string(kSamplePassword)});
    return r;
  }());
  return registry;
}

// The pointer leads into the vector: use it only under the lock and before accounts changes. Null
// for an unknown id.
const MockAccount* find_account(const MockRegistry& registry, std::uint64_t id) {
  for (const MockAccount& account : registry.accounts) {
    if (account.user.id == id) return &account;
  }
  return nullptr;
}

}  // namespace

Result<MockRegistryGuard> mock_registry() {
  MockRegistryGuard guard = registry_instance().lock();
  // The flag is never cleared, so once set every later call fails here too.
  if (guard.poisoned()) return std::unexpected(AppError::other("mock registry poisoned"));
  return guard;
}

IssuedTokens mock_issue_tokens(MockRegistry& registry, const User& user) {
  // Counting first keeps refresh tokens distinct: account 1 gets "mock-refresh-1-1", then
  // "mock-refresh-1-2", while its access token stays "mock-access-1".
  registry.issued += 1;
  std::string refresh =
      "mock-refresh-" + std::to_string(user.id) + "-" + std::to_string(registry.issued);
  registry.refresh_tokens.insert_or_assign(refresh, user.id);
  return IssuedTokens{
      user, TokenPair{std::string(kAccessPrefix) + std::to_string(user.id), std::move(refresh)}};
}

Result<User> mock_account_for_token(std::string_view token) {
  if (!common::starts_with(token, kAccessPrefix)) return std::unexpected(AppError::unauthorized());
  const std::optional<std::uint64_t> id =
      common::parse_decimal_u64(token.substr(kAccessPrefix.size()));
  if (!id) return std::unexpected(AppError::unauthorized());

  auto registry = mock_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  const MockAccount* account = find_account(**registry, *id);
  if (account == nullptr) return std::unexpected(AppError::unauthorized());
  return account->user;
}

Result<TokenPair> mock_refresh(std::string_view refresh_token) {
  auto registry = mock_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  MockRegistry& r = **registry;
  auto it = r.refresh_tokens.find(std::string(refresh_token));
  if (it == r.refresh_tokens.end()) return std::unexpected(AppError::unauthorized());
  const std::uint64_t id = it->second;
  // Spent before the account lookup, so the token is gone even when that fails.
  r.refresh_tokens.erase(it);
  const MockAccount* account = find_account(r, id);
  if (account == nullptr) return std::unexpected(AppError::unauthorized());
  const User user = account->user;
  return mock_issue_tokens(r, user).tokens;
}

}  // namespace krvn::api::mock
