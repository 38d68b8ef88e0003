// One connection to the voice server: connect, TLS, login, pings, the received messages, and
// how it ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "core/cancel_signal.hpp"
#include "core/name_lookup.hpp"
#include "voice/net/session_state.hpp"
#include "voice/timings.hpp"
#include "voice/net/tls.hpp"
#include "voice/net/voice_dev.hpp"

namespace krvn::voice {

// The server's reject types; a type outside 0..9 counts as 0.
enum class RejectKind : std::uint8_t {
  None = 0, WrongVersion, InvalidUsername, WrongUserPw, WrongServerPw, UsernameInUse,
  ServerFull, NoCertificate, AuthenticatorFail, NoNewConnections,
};
RejectKind reject_kind(std::optional<std::int32_t> type);
std::string_view reject_name(RejectKind kind);

struct SessionEnd {
  enum class Kind : std::uint8_t { Rejected, Lost, Closed } kind = Kind::Closed;
  RejectKind reject = RejectKind::None;
  std::string reason;
  bool synced = false;
};

struct ConnectionOptions {
  VoiceTimings timings;
  TlsOptions tls;
  net::NameLookup lookup;  // empty: the system's
};

// Milliseconds since 1970 by the system clock, 0 before it.
std::uint64_t ping_timestamp();

// The version text major.minor.patch of a received Version (v2 preferred), if any.
std::optional<std::string> version_text(std::optional<std::uint64_t> v2,
                                        std::optional<std::uint32_t> v1);

// Runs one connection until it ends; `events` and `state` outlive the call.
runtime::Task<SessionEnd> voice_connection(VoiceCredentials creds, SessionState& state,
                                           NetEvents& events, std::shared_ptr<CancelSignal> cancel,
                                           ConnectionOptions options);

// Completion token for awaited operations that hand back their error instead of throwing.
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Waits until `timer` fires or is cancelled, whichever comes first.
runtime::Task<void> wait_timer(asio::steady_timer& timer);

}  // namespace krvn::voice
