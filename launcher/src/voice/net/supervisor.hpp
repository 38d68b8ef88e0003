// The session supervisor: connects while the game is linked and a player is signed in, one
// session at a time, retries with back-off, and keeps the status the game is shown.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "voice/audio_threads.hpp"  // VoiceControl
#include "core/cancel_signal.hpp"
#include "voice/net/channels.hpp"
#include "voice/net/net.hpp"
#include "voice/timings.hpp"
#include "voice/net/voice_dev.hpp"

namespace krvn::voice {

enum class VoiceStatus : std::uint8_t { Idle, NoSession, Connecting, Connected, Retrying, Unavailable };


struct VoiceTokenError {
  enum class Kind : std::uint8_t { NotSignedIn, NoGameProfile, Disabled, RetryAfter, Other } kind{};
  std::uint32_t retry_after_s = 0;  // RetryAfter: 1 to 3600
  std::string text;                 // Other
};

// What the supervisor needs of the engine; the hub implements it, tests supply their own.
class SupervisorHost {
 public:
  virtual ~SupervisorHost() = default;
  virtual bool game_link() const = 0;
  virtual runtime::Task<bool> session_check() = 0;
  virtual runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>> resolve_token() = 0;
  virtual void set_status(VoiceStatus status) = 0;
  // Clears the connected flag and recomputes the audio streams' demand.
  virtual void clear_connected() = 0;
  // Stores the session's cancel token in the hub and sets the session-running flag.
  virtual void begin_session(std::shared_ptr<CancelSignal> cancel) = 0;
  virtual runtime::Task<SessionEnd> run_session(VoiceCredentials creds,
                                                std::shared_ptr<CancelSignal> cancel) = 0;
  // Empties the slot, resets the session state, detaches the network, clears the mixer's
  // speakers and then the session-running flag.
  virtual void end_session() = 0;
  // Observes every wait (nothing: without a limit); for tests.
  virtual void on_wait(std::optional<Ms>) {}
};

// The delay at `index` (above the last: the last), as the supervisor takes it.
Ms retry_delay(const VoiceTimings& timings, std::size_t index);

// Runs until Shutdown or the control channel closes.
runtime::Task<void> voice_supervisor(SupervisorHost& host, std::shared_ptr<ByteChannel> control,
                                     VoiceTimings timings);

}  // namespace krvn::voice
