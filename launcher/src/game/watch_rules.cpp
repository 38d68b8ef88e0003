/*
 * Holds the decisions of a periodic status watch: whether to check the client or the launcher, how
 * long to wait, and whether to show a pending notice. The current time and the random number are
 * passed in, so results depend only on the arguments. Most functions just read their input, but
 * next_delay updates the backoff in the WatchMemory and take_available_notice empties its pending
 * notice. decide_client_action reads the time of the last retry without setting it, so recording a
 * retry is up to the caller.
 */
#include "game/watch_rules.hpp"

#include <fmt/format.h>

#include "common/semver.hpp"

namespace krvn::game {

std::string StatusOutcome::debug() const {
  switch (kind) {
    case Kind::Ok:
      return "Ok";
    case Kind::Failed:
      return "Failed";
    case Kind::RateLimited:
      return retry_after ? fmt::format("RateLimited(Some({}s))", *retry_after)
                         : std::string("RateLimited(None)");
  }
  return "Ok";
}

std::string_view action_name(ClientAction action) {
  switch (action) {
    case ClientAction::Skip:
      return "Skip";
    case ClientAction::Check:
      return "Check";
    case ClientAction::Retry:
      return "Retry";
    case ClientAction::Defer:
      return "Defer";
  }
  return "Skip";
}

// Recurses through arrays and objects itself, because the library's own comparison would apply its
// loose number rule to nested values. Signed and unsigned integers are different types too, so a 1
// stored from an int differs from a parsed 1.
bool strict_json_equal(const common::Json& a, const common::Json& b) {
  // nlohmann calls 1 and 1.0 equal; a change of number kind is a change here.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!strict_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of one object in the other proves that the key sets are
    // the same. Key order plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !strict_json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Nothing published is no change, while a first published value with nothing to compare it to is
// one.
bool client_changed(const std::optional<common::Json>& published,
                    const std::optional<common::Json>& last_client) {
  return published && (!last_client || !strict_json_equal(*last_client, *published));
}

// A changed client or an old plan comes first and skips the retry gate. Only an updater with an
// error or without a manifest reaches the gate, and a busy updater turns either action into Defer.
ClientAction decide_client_action(const UpdaterView& updater, bool changed,
                                  const WatchMemory& memory, Clock::time_point now,
                                  const WatchTimings& timings) {
  const bool plan_old = updater.plan_age && *updater.plan_age >= timings.plan_max_age;
  const auto check_or_defer = updater.busy ? ClientAction::Defer : ClientAction::Check;
  if (changed || plan_old) return check_or_defer;
  if (!updater.error && updater.has_manifest) return ClientAction::Skip;
  // A last retry that lies after now keeps the gate closed.
  const bool gate_open = !memory.last_retry_check ||
                         (*memory.last_retry_check <= now &&
                          now - *memory.last_retry_check >= timings.retry_gate);
  if (gate_open) return updater.busy ? ClientAction::Defer : ClientAction::Retry;
  return ClientAction::Skip;
}

// A version that doesn't parse, on either side, counts as not newer.
bool policy_newer(const std::optional<api::LauncherPolicy>& policy, std::string_view running) {
  if (!policy || !policy->latest) return false;
  const auto latest = common::SemVer::parse(*policy->latest);
  const auto current = common::SemVer::parse(running);
  return latest && current && *latest > *current;
}

bool launcher_check_due(const std::optional<api::LauncherPolicy>& policy, bool newer,
                        const std::optional<LauncherSnapshot>& last_check, Clock::time_point now,
                        const WatchTimings& timings) {
  if (!last_check) return true;
  const auto& seen = last_check->policy;
  // policy is read here without a check, so newer may be true only when a policy is present, as
  // policy_newer ensures. A newer version already seen at the last check doesn't trigger another
  // by itself.
  if (newer && (!seen || seen->latest != policy->latest)) return true;
  // A missing policy is treated like one without a minimum version, so its coming or going alone
  // is no change.
  const std::optional<std::string> min_now = policy ? policy->min_version : std::nullopt;
  const std::optional<std::string> min_seen = seen ? seen->min_version : std::nullopt;
  if (min_now != min_seen) return true;
  if ((policy && policy->mandatory) != (seen && seen->mandatory)) return true;
  return last_check->at <= now && now - last_check->at >= timings.launcher_check_age;
}

double jitter_factor(std::uint64_t random) {
  // Dropping 11 bits leaves 53, which a double holds exactly, so u runs from 0 to just below 1. A
  // random value of 0 gives the factor 0.8, and 2^63 gives 1.0.
  const double u = static_cast<double>(random >> 11) / 9007199254740992.0;  // 2^53
  return 0.8 + 0.4 * u;
}

Clock::duration next_delay(WatchMemory& memory, const StatusOutcome& outcome, bool shown,
                           std::uint64_t random, const WatchTimings& timings) {
  const Clock::duration base = shown ? timings.shown_interval : timings.hidden_interval;
  Clock::duration interval = base;
  switch (outcome.kind) {
    case StatusOutcome::Kind::Ok:
      memory.backoff.reset();
      break;
    case StatusOutcome::Kind::Failed:
      // A failure keeps a running backoff but doesn't lengthen it; only Ok clears it.
      if (memory.backoff) interval = *memory.backoff;
      break;
    case StatusOutcome::Kind::RateLimited:
      // With a base of 60 s and a cap of 600 s, repeated rate limits give 120, 240, 480 and then
      // 600 s. The cap applies before the jitter, so the final wait can exceed it.
      memory.backoff = std::min(memory.backoff ? *memory.backoff * 2 : base * 2,
                                timings.backoff_cap);
      interval = *memory.backoff;
      break;
  }
  const auto jittered = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(interval) * jitter_factor(random));
  Clock::duration retry_after{0};
  if (outcome.kind == StatusOutcome::Kind::RateLimited && outcome.retry_after) {
    retry_after = Seconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(*outcome.retry_after, std::uint64_t{1} << 40)));
  }
  // The requested wait is a floor applied after the jitter: 120 s jittered to 96 s still becomes
  // 100 s if 100 s were asked for.
  return std::max(jittered, retry_after);
}

bool refresh_starts_tick(const std::optional<Clock::time_point>& last_tick_start,
                         Clock::time_point now, const WatchTimings& timings) {
  if (!last_tick_start) return true;
  return now - *last_tick_start >= timings.refresh_gate;
}

std::optional<common::Json> take_available_notice(WatchMemory& memory, bool focused,
                                                  const std::optional<std::string>& offered) {
  // Without focus the notice stays pending for a later call.
  if (!memory.pending_notice || !focused) return std::nullopt;
  common::Json notice = std::move(*memory.pending_notice);
  // The notice is removed before its version is compared, so one that no longer matches the
  // offered version is dropped for good.
  memory.pending_notice.reset();
  const auto version = notice.find("version");
  if (!offered || version == notice.end() || !version->is_string() || *version != *offered) {
    return std::nullopt;
  }
  return notice;
}

}  // namespace krvn::game
