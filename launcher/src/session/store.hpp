// The signed-in session in its three places: the token pair in memory (AppState::tokens), the
// credential entry that carries it across restarts, and the cached profile "user.json".
//
// Every save and clear bumps a session generation, kept under the memory lock, so that a store
// read started before a sign-out or a new sign-in can never write an older session back. Saves,
// renewals and clears also run one at a time, so a sign-out cannot interleave with a save and
// leave the entry behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/tokens.hpp"
#include "common/record.hpp"
#include "common/sync.hpp"
#include "core/error.hpp"
#include "platform/credentials.hpp"
#include "core/runtime.hpp"

namespace krvn {
struct AppState;
}

namespace krvn::session {

using TokenMemory = common::Poisonable<std::optional<api::TokenPair>>;
using DataDir = std::function<std::expected<std::filesystem::path, std::string>()>;

// SignedIn: a new pair from a sign-in or registration; Renewed: the same session's refreshed
// pair; SignedOut: the session was cleared.
enum class SessionChange : std::uint8_t { SignedIn, Renewed, SignedOut };
// Runs on the task that made the change, after it; must not block (the voice engine's control
// channel is a mailbox send).
using ChangeHook = std::function<void(SessionChange)>;

struct StoreOptions {
  std::string entry_user;  // empty: "session" with the profile applied
  std::string user_file;   // empty: "user.json" with the profile applied
  DataDir data_dir;        // empty: app_data_dir
  ChangeHook on_change;    // may be empty
};

// The in-memory pair with the generation it belongs to.
struct Session {
  api::TokenPair tokens;
  std::uint64_t generation = 0;
};

enum class Renewal : std::uint8_t {
  Stored,      // in the credential entry and in memory
  MemoryOnly,  // the store refused it: kept in memory for this run, a warning was logged
  Superseded,  // the session was cleared or replaced meanwhile: nothing written
};

// Holders keep the store alive (shared_ptr) until the tasks they started have ended. Only the
// store writes the in-memory pair.
class SessionStore {
 public:
  SessionStore(std::shared_ptr<TokenMemory> memory,
               std::shared_ptr<platform::Credentials> credentials, StoreOptions options = {});
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The in-memory copy only; never touches the credential store.
  std::optional<api::TokenPair> cached_tokens() const;
  std::optional<Session> cached_session() const;
  // The generation of the session in memory while its access token is `access`: taken when a
  // request is sent, so that what it brings back is saved only for that same session.
  std::optional<std::uint64_t> generation_of(std::string_view access) const;

  // Memory, else the credential entry (then kept in memory unless the session changed while it
  // was read). Nothing stored, or an unusable secret, gives nullopt. Errors: Keyring, or Other
  // when the blocking job ended abnormally.
  runtime::Task<Result<std::optional<api::TokenPair>>> load_tokens();

  // A new session (sign-in, registration): the entry first, then memory. Once the pair is
  // stored the previous account's "user.json" is removed and SignedIn is announced. On failure
  // nothing changes.
  runtime::Task<Result<void>> save_tokens(api::TokenPair pair);

  // A refreshed pair for the session of `generation` (from cached_session). A refused store
  // write does not lose a refresh that succeeded: the pair is kept in memory.
  runtime::Task<Renewal> renew_tokens(api::TokenPair pair, std::uint64_t generation);

  // Empties memory, removes "user.json", deletes the entry and announces SignedOut, in that
  // order. When the entry cannot be deleted the session is still gone from memory and disk, the
  // entry is not read back for the rest of the run, and the error is returned (Keyring, or
  // Other when the job ended abnormally): a sign-out never looks successful while the entry
  // survives. A missing entry is success.
  runtime::Task<Result<void>> clear_session();

  // "user.json": written atomically (temporary beside it, then renamed); every failure ignored,
  // nothing logged. Written only while a session is in memory and, when `generation` is given,
  // while it is still that session's: a profile fetched before a sign-out or a change of
  // account must not come back after it.
  void save_user_json(std::string_view json,
                      std::optional<std::uint64_t> generation = std::nullopt) const;
  // The file's bytes; any failure gives nullopt.
  std::optional<std::string> load_user_json() const;
  // The string "login" member, else the string "nickname" member, of "user.json".
  std::optional<std::string> saved_login() const;

  // The profile record as compact JSON in its declared member order.
  template <class User>
  void save_user(const User& user, std::optional<std::uint64_t> generation = std::nullopt) const {
    save_user_json(
        common::to_json(user).dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace),
        generation);
  }
  // The strict record reader; a missing or unreadable file gives nullopt.
  template <class User>
  std::optional<User> load_user() const {
    std::optional<std::string> text = load_user_json();
    if (!text) return std::nullopt;
    auto user = common::parse<User>(*text);
    if (!user) return std::nullopt;
    return std::move(*user);
  }

  const std::string& entry_user() const { return options_.entry_user; }
  // Where "user.json" lives; nullopt when the data folder cannot be resolved.
  std::optional<std::filesystem::path> user_file_path() const;

 private:
  void remove_user_file() const;
  void announce(SessionChange change) const;

  std::shared_ptr<TokenMemory> memory_;
  std::shared_ptr<platform::Credentials> credentials_;
  StoreOptions options_;
  runtime::AsyncMutex changes_;  // one save, renewal or clear at a time
  mutable std::mutex user_file_mutex_;  // one write or removal of "user.json" at a time
  // Guarded by memory_'s lock: touched only inside memory_->update.
  std::uint64_t generation_ = 0;
  bool entry_dropped_ = false;  // a failed delete left an entry this run must not read back
};

// The store over AppState::tokens.
std::shared_ptr<SessionStore> make_session_store(const std::shared_ptr<AppState>& state,
                                                 std::shared_ptr<platform::Credentials> credentials,
                                                 ChangeHook on_change = {});

// The in-memory pair of `state`, for readers that must not touch the credential store.
std::optional<api::TokenPair> cached_tokens(const AppState& state);

// Secrets this process was handed besides the session's pair (game tokens, voice passwords),
// so that a report can hide them wherever they show up. Thread-safe; the newest 16 game tokens
// and, apart from them, the newest 16 other secrets are kept.
void remember_secret(std::string secret);
void remember_game_token(std::string token);
std::vector<std::string> remembered_secrets();
// Empties both lists, as in a process that was just started.
void forget_remembered_secrets();

// The entry's secret: {"access":"…","refresh":"…"}, compact, standard JSON escaping.
std::string token_secret(const api::TokenPair& pair);
// Both members as strings, in any order, others ignored; a repeated member, a wrong type,
// trailing text or anything but an object gives nullopt.
std::optional<api::TokenPair> read_token_secret(std::string_view secret);

}  // namespace krvn::session
