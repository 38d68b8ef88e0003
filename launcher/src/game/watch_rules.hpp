// The background watch's decisions and pacing as plain functions of what a tick saw, the
// current instant and a random number, so that every rule can be tried without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/status.hpp"
#include "common/record.hpp"

namespace krvn::game {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::seconds;

struct WatchTimings {
  Clock::duration shown_interval = Seconds(300);
  Clock::duration hidden_interval = Seconds(900);
  Clock::duration backoff_cap = Seconds(1800);
  Clock::duration plan_max_age = Seconds(10800);
  Clock::duration retry_gate = Seconds(300);
  Clock::duration launcher_check_age = Seconds(21600);
  Clock::duration refresh_gate = Seconds(60);
};

struct StatusOutcome {
  enum class Kind : std::uint8_t { Ok, Failed, RateLimited };
  Kind kind = Kind::Ok;
  std::optional<std::uint64_t> retry_after;  // seconds; RateLimited only
  // "Ok", "Failed", "RateLimited(None)", "RateLimited(Some(60s))".
  std::string debug() const;
};

enum class ClientAction : std::uint8_t { Skip, Check, Retry, Defer };
std::string_view action_name(ClientAction action);

struct WatchMemory {
  std::optional<std::string> last_announced;
  std::optional<Clock::time_point> last_retry_check;
  std::optional<common::Json> last_client;
  bool baseline_taken = false;
  std::optional<Clock::duration> backoff;
  std::optional<common::Json> pending_notice;
  std::uint64_t ticks = 0;
};

// What the updater looked like at the decision instant.
struct UpdaterView {
  bool busy = false;
  bool error = false;
  bool has_manifest = false;
  std::optional<Clock::duration> plan_age;
};

// Same type and value all the way down; numbers also by their kind (integer or fraction).
bool strict_json_equal(const common::Json& a, const common::Json& b);

// The status's client description differs from the one the last check saw.
bool client_changed(const std::optional<common::Json>& published,
                    const std::optional<common::Json>& last_client);

ClientAction decide_client_action(const UpdaterView& updater, bool changed,
                                  const WatchMemory& memory, Clock::time_point now,
                                  const WatchTimings& timings = {});

// `latest` parses and orders after the running version.
bool policy_newer(const std::optional<api::LauncherPolicy>& policy, std::string_view running);

struct LauncherSnapshot {
  std::optional<api::LauncherPolicy> policy;
  Clock::time_point at;
};

bool launcher_check_due(const std::optional<api::LauncherPolicy>& policy, bool newer,
                        const std::optional<LauncherSnapshot>& last_check, Clock::time_point now,
                        const WatchTimings& timings = {});

// u in [0, 1) from the upper 53 bits; the factor 0.8 + 0.4u.
double jitter_factor(std::uint64_t random);

// The wait after a tick; updates the back-off.
Clock::duration next_delay(WatchMemory& memory, const StatusOutcome& outcome, bool shown,
                           std::uint64_t random, const WatchTimings& timings = {});

// A wake-up by the refresh signal starts a tick unless the last one began under 60 s ago.
bool refresh_starts_tick(const std::optional<Clock::time_point>& last_tick_start,
                         Clock::time_point now, const WatchTimings& timings = {});

// The held "update://available" payload to send now: only when the window is focused (else it
// stays) and the client still offers that version (else it is dropped).
std::optional<common::Json> take_available_notice(WatchMemory& memory, bool focused,
                                                  const std::optional<std::string>& offered);

}  // namespace krvn::game
