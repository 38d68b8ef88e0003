#include "session/store.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/config.hpp"
#include "logging/logging.hpp"
#include "session/state.hpp"

namespace krvn::session {
namespace {

constexpr std::string_view kStoreTarget = "krvn_launcher_lib::commands::auth";

StoreOptions resolved(StoreOptions options) {
  if (options.entry_user.empty()) options.entry_user = profile_file_name("session");
  if (options.user_file.empty()) options.user_file = profile_file_name("user.json");
  if (!options.data_dir) options.data_dir = [] { return app_data_dir(); };
  return options;
}

// Runs one credential-store call on the blocking pool. The store's failure text becomes
// Keyring; a job that threw or was cancelled becomes Other.
//
// g++ 12 destroys a brace-initialised temporary (a lambda too) of a co_await expression twice,
// so callers pass named lambdas, and what travels to the pool captures only a pointer to `fn`,
// which lives in this frame until the job is done.
template <class F>
auto store_job(F fn) -> runtime::Task<Result<typename std::invoke_result_t<F&>::value_type>> {
  using Value = typename std::invoke_result_t<F&>::value_type;
  auto call = [work = &fn] { return (*work)(); };
  std::string failure;
  try {
    auto outcome = co_await runtime::run_blocking(call);
    if (!outcome) co_return std::unexpected(AppError::keyring(std::move(outcome.error())));
    if constexpr (std::is_void_v<Value>) {
      co_return Result<void>{};
    } else {
      co_return std::move(*outcome);
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the credential store job ended abnormally";
  }
  co_return std::unexpected(AppError::other(std::move(failure)));
}

}  // namespace

SessionStore::SessionStore(std::shared_ptr<TokenMemory> memory,
                           std::shared_ptr<platform::Credentials> credentials, StoreOptions options)
    : memory_(std::move(memory)),
      credentials_(std::move(credentials)),
      options_(resolved(std::move(options))) {}

std::optional<api::TokenPair> SessionStore::cached_tokens() const { return memory_->get(); }

std::optional<Session> SessionStore::cached_session() const {
  return memory_->update([&](std::optional<api::TokenPair>& tokens) -> std::optional<Session> {
    if (!tokens) return std::nullopt;
    return Session{*tokens, generation_};
  });
}

std::optional<std::uint64_t> SessionStore::generation_of(std::string_view access) const {
  auto session = cached_session();
  if (!session || session->tokens.access != access) return std::nullopt;
  return session->generation;
}

runtime::Task<Result<std::optional<api::TokenPair>>> SessionStore::load_tokens() {
  struct Snapshot {
    std::optional<api::TokenPair> tokens;
    std::uint64_t generation = 0;
    bool dropped = false;
  };
  const Snapshot before = memory_->update([&](std::optional<api::TokenPair>& tokens) {
    return Snapshot{tokens, generation_, entry_dropped_};
  });
  if (before.tokens) co_return before.tokens;
  if (before.dropped) co_return std::nullopt;

  auto read_entry = [credentials = credentials_, user = options_.entry_user] {
    return credentials->read(user);
  };
  auto secret = co_await store_job(std::move(read_entry));
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  std::optional<api::TokenPair> read = *secret ? read_token_secret(**secret) : std::nullopt;

  // Written back only while the session is the one the read started in; otherwise the read
  // may hold a pair that was signed out or replaced meanwhile, and memory knows better.
  struct Verdict {
    bool known = false;  // false only on a poisoned lock
    std::optional<api::TokenPair> tokens;
  };
  const Verdict now = memory_->update([&](std::optional<api::TokenPair>& tokens) {
    if (generation_ == before.generation && read) tokens = read;
    return Verdict{true, tokens};
  });
  co_return now.known ? now.tokens : read;
}

runtime::Task<Result<void>> SessionStore::save_tokens(api::TokenPair pair) {
  auto guard = co_await changes_.lock();
  auto write_entry = [credentials = credentials_, user = options_.entry_user,
                      text = token_secret(pair)] { return credentials->store(user, text); };
  auto stored = co_await store_job(std::move(write_entry));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  memory_->update([&](std::optional<api::TokenPair>& tokens) {
    tokens = std::move(pair);
    ++generation_;
    entry_dropped_ = false;
  });
  // The profile of whoever was signed in before must not outlive their session.
  remove_user_file();
  guard.release();
  announce(SessionChange::SignedIn);
  co_return Result<void>{};
}

runtime::Task<Renewal> SessionStore::renew_tokens(api::TokenPair pair, std::uint64_t generation) {
  auto guard = co_await changes_.lock();
  auto current = [&](const std::optional<api::TokenPair>& tokens) {
    return tokens.has_value() && generation_ == generation;
  };
  if (!memory_->update(current)) co_return Renewal::Superseded;

  auto write_entry = [credentials = credentials_, user = options_.entry_user,
                      text = token_secret(pair)] { return credentials->store(user, text); };
  auto stored = co_await store_job(std::move(write_entry));
  // A sign-out may have emptied memory while the entry was written; it deletes the entry once
  // this renewal lets go of the lock.
  const bool applied = memory_->update([&](std::optional<api::TokenPair>& tokens) {
    if (!current(tokens)) return false;
    tokens = std::move(pair);
    ++generation_;
    return true;
  });
  guard.release();
  if (!applied) co_return Renewal::Superseded;
  if (!stored) {
    KRVN_WARN(kStoreTarget, "the renewed session could not be stored, keeping it for this run: {}",
              stored.error().display());
  }
  announce(SessionChange::Renewed);
  co_return stored ? Renewal::Stored : Renewal::MemoryOnly;
}

runtime::Task<Result<void>> SessionStore::clear_session() {
  auto forget = [&](std::optional<api::TokenPair>& tokens) {
    tokens.reset();
    ++generation_;
  };
  // At once, so calls running now find no session even while a save still holds the lock.
  memory_->update(forget);
  auto guard = co_await changes_.lock();
  memory_->update(forget);
  remove_user_file();

  auto delete_entry = [credentials = credentials_, user = options_.entry_user] {
    return credentials->remove(user);
  };
  auto removed = co_await store_job(std::move(delete_entry));
  // Bumped again: a read that started before the delete finished may have seen the entry.
  memory_->update([&](std::optional<api::TokenPair>& tokens) {
    forget(tokens);
    entry_dropped_ = !removed.has_value();
  });
  guard.release();
  announce(SessionChange::SignedOut);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return Result<void>{};
}

void SessionStore::announce(SessionChange change) const {
  if (options_.on_change) options_.on_change(change);
}

std::shared_ptr<SessionStore> make_session_store(const std::shared_ptr<AppState>& state,
                                                 std::shared_ptr<platform::Credentials> credentials,
                                                 ChangeHook on_change) {
  std::shared_ptr<TokenMemory> memory(state, &state->tokens);
  StoreOptions options;
  options.on_change = std::move(on_change);
  return std::make_shared<SessionStore>(std::move(memory), std::move(credentials),
                                        std::move(options));
}

std::optional<api::TokenPair> cached_tokens(const AppState& state) { return state.tokens.get(); }

namespace {

constexpr std::size_t kRememberedSecrets = 16;

// Game tokens and the other secrets (voice passwords) are kept apart: a launcher that fetches
// many voice passwords must not push out the token of the game that is still running.
struct Remembered {
  std::mutex mutex;
  std::deque<std::string> game_tokens;
  std::deque<std::string> others;
};

Remembered& remembered() {
  // Never destroyed: a report may still be built while the process exits.
  static auto& value = *new Remembered;
  return value;
}

void remember_in(std::deque<std::string>& list, std::string secret) {
  if (secret.empty()) return;
  if (std::find(list.begin(), list.end(), secret) != list.end()) return;
  list.push_back(std::move(secret));
  if (list.size() > kRememberedSecrets) list.pop_front();
}

}  // namespace

void remember_secret(std::string secret) {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  remember_in(r.others, std::move(secret));
}

void remember_game_token(std::string token) {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  remember_in(r.game_tokens, std::move(token));
}

std::vector<std::string> remembered_secrets() {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> all(r.game_tokens.begin(), r.game_tokens.end());
  all.insert(all.end(), r.others.begin(), r.others.end());
  return all;
}

void forget_remembered_secrets() {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  r.game_tokens.clear();
  r.others.clear();
}

std::string token_secret(const api::TokenPair& pair) {
  return common::to_json(pair).dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace);
}

std::optional<api::TokenPair> read_token_secret(std::string_view secret) {
  // The record reader also takes the array form; the entry holds an object only.
  const std::size_t first = secret.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || secret[first] != '{') return std::nullopt;
  auto pair = common::parse<api::TokenPair>(secret);
  if (!pair) return std::nullopt;
  return std::move(*pair);
}

}  // namespace krvn::session
