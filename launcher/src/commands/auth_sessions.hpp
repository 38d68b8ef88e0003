// The account's login sessions on the web API: the list and the revocation of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "session/store.hpp"

namespace krvn {
struct AppState;
}

namespace krvn::commands {

struct SessionEntry {
  std::string id;
  bool current = false;
  std::optional<std::string> ip;
  std::optional<std::string> device;
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen;
  bool operator==(const SessionEntry&) const = default;
};

// The tolerant reader of one listed session: several member names per field, the first present
// one decides; numbers stand for texts. Nothing for a non-object or an element without an id.
std::optional<SessionEntry> session_entry_from_json(const common::Json& value);

// The list of an answer: the array itself, else "sessions", else "items" (each only when an
// array); unreadable elements are skipped.
std::vector<SessionEntry> sessions_from_json(const common::Json& answer);

// `id` as one RFC 3986 path segment: every byte but the unreserved ones as upper-case %XX.
std::string path_segment(std::string_view id);

// Through the authenticated-call rule; in the server's order.
runtime::Task<Result<std::vector<SessionEntry>>> list_sessions(AppState& state,
                                                               session::SessionStore& store);

// Validation "invalid_session_id" for "", "." and ".." before anything is sent (they would
// name the collection or its parent); any other id goes as one encoded segment.
runtime::Task<Result<void>> revoke_session(AppState& state, session::SessionStore& store,
                                           std::string id);

}  // namespace krvn::commands

template <>
struct krvn::common::Record<krvn::commands::SessionEntry> {
  using R = krvn::commands::SessionEntry;
  static constexpr std::string_view name = "SessionEntry";
  static constexpr auto fields =
      std::make_tuple(required("id", &R::id), field("current", &R::current), field("ip", &R::ip),
                      field("device", &R::device), field("created_at", &R::created_at),
                      field("last_seen", &R::last_seen));
};

// No KRVN_RECORD_EXTERN: the fuzz build reads this record yet compiles no file of commands/,
// which need more of the shell than it builds.
