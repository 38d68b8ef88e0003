// The launcher update check.
#include "commands/launcher_update.hpp"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/page_events.hpp"
#include "commands/pending_update.hpp"
#include "common/platform.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"
#include "core/tray_state.hpp"
#include "logging/logging.hpp"
#include "session/server_status.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

// The reply as the check reads it; the package address and signature are the updater's.
struct RawPlatform {
  std::optional<std::uint64_t> size;
};

// Only version is required: a reply without it fails to parse and the check ends with a network
// error. The platforms map is keyed by target and architecture joined with a hyphen, as
// check_remote looks it up.
struct RawUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> min_version;
  std::map<std::string, RawPlatform> platforms;
  bool mandatory = false;
};

}  // namespace
}  // namespace krvn::commands

// A specialization has to stand outside krvn::commands, which is why that namespace is closed and
// reopened around the two records. Both must be declared before check_remote parses a RawUpdate.
template <>
struct krvn::common::Record<krvn::commands::RawPlatform> {
  using R = krvn::commands::RawPlatform;
  static constexpr std::string_view name = "RawPlatform";
  static constexpr auto fields = std::make_tuple(field("size", &R::size));
};

template <>
struct krvn::common::Record<krvn::commands::RawUpdate> {
  using R = krvn::commands::RawUpdate;
  static constexpr std::string_view name = "RawUpdate";
  static constexpr auto fields =
      std::make_tuple(required("version", &R::version), field("notes", &R::notes),
                      field("pub_date", &R::pub_date), field("min_version", &R::min_version),
                      field("platforms", &R::platforms), field("mandatory", &R::mandatory));
};

namespace krvn::commands {
namespace {

constexpr std::string_view kLauncherUpdateTarget = "krvn_launcher_lib::commands::launcher_update";
constexpr std::string_view kChannel = "stable";
// The reply is a few hundred bytes; anything near this is not a reply.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// The mark is empty until a check has succeeded; failed checks do not write it.
struct LastLauncherCheck {
  common::Poisonable<std::optional<LauncherCheckMark>> mark;
};

// Registered on first use; none once the registry has been cleared at exit.
std::shared_ptr<LastLauncherCheck> last_check_state(const shell::AppHandle& app) {
  if (auto found = app.state().try_get<LastLauncherCheck>()) return found;
  app.state().manage(std::make_shared<LastLauncherCheck>());
  // Read back from the registry, so the caller shares the registered object, or gets null if the
  // registration did not take.
  return app.state().try_get<LastLauncherCheck>();
}

// None, or Some("text") with the text escaped so that a reply cannot break the log line.
std::string debug_text(const std::optional<std::string>& text) {
  return text ? "Some(" + common::debug_quoted(*text) + ")" : "None";
}

// True only when both texts parse and the offer is strictly higher: 1.10.0 is newer than 1.9.0,
// while an equal or unreadable version is not.
bool is_newer(std::string_view offered, std::string_view current) {
  const auto a = common::SemVer::parse(offered);
  const auto b = common::SemVer::parse(current);
  return a && b && *a > *b;
}

LauncherUpdateCheck no_update(std::string current, std::optional<std::string> minimum) {
  LauncherUpdateCheck out;
  // Computed before the moves below empty both arguments. It can be true with no update on offer,
  // for example with 1.2.0 running and a minimum of 1.3.0.
  out.must_update = below_min_version(current, minimum);
  out.current = std::move(current);
  out.min_version = std::move(minimum);
  return out;
}

AppError poisoned_update_state() { return AppError::other("update state poisoned"); }

// Nothing when no description is kept or when it cannot be read back. Either way the result
// differs from any offered version, so check_remote drops such a description.
std::optional<std::string> kept_version(const PendingUpdate::Kept& kept) {
  if (!kept.found) return std::nullopt;
  auto update = common::from_json<updater::SelfUpdate>(*kept.found);
  return update ? std::optional<std::string>(std::move(update->version)) : std::nullopt;
}

// Lets the launcher's own updater check the same address and gives its description when it
// describes the offered version. Only building the updater can fail the check.
runtime::Task<Result<std::optional<common::Json>>> updater_description(const shell::AppHandle& app,
                                                                       const AppState& state,
                                                                       std::string url,
                                                                       std::string current,
                                                                       std::string offered) {
  // A bad scheme ends the check here, before any updater is built.
  if (auto scheme = updater::url_scheme(url); !scheme) {
    co_return std::unexpected(AppError::other("bad update url: " + scheme.error()));
  }
  shell::UpdaterConfig config = app.context().updater;
  // Replaces the endpoints in a copy of the app's config, so the updater asks exactly the address
  // that made the offer and the shared config stays as it was.
  config.endpoints = {std::move(url)};
  auto built = updater::SelfUpdater::build(std::move(config), state.api.http);
  if (!built) co_return std::unexpected(AppError::other(built.error()));
  auto found = co_await built->check(std::move(current));
  // The description counts only if its version text equals the offered one. A failed check or a
  // different version is logged, finding nothing is silent, and all three give an empty success,
  // so the offer still reaches the page.
  if (found && *found && (*found)->version == offered) {
    co_return common::Json(common::to_json(**found));
  }
  if (!found) {
    KRVN_WARN(kLauncherUpdateTarget, "launcher updater check failed: {}", found.error());
  } else if (*found) {
    KRVN_WARN(kLauncherUpdateTarget, "launcher updater found {} where {} was offered",
              (*found)->version, offered);
  }
  co_return std::optional<common::Json>();
}

struct Reply {
  http::Response response;
  bool too_large = false;
};

// Collects the body through a sink so that an oversized reply can be stopped midway. The buffer
// and the flag are shared with the sink, which keeps them alive for as long as the request holds
// it.
runtime::Task<Result<Reply>> get_reply(const AppState& state, std::string url) {
  auto body = std::make_shared<std::string>();
  auto too_large = std::make_shared<bool>(false);
  http::Request request = http::Request::get(std::move(url));
  request.sink = [body, too_large](std::string_view chunk) {
    // The stored size never exceeds the limit, so the subtraction cannot wrap. With 1,048,000
    // bytes stored 576 remain, and a chunk of 600 is refused whole.
    if (chunk.size() > kMaxReplyBytes - body->size()) {
      *too_large = true;
      return false;
    }
    body->append(chunk);
    return true;
  };
  auto response = co_await state.api.http.send(std::move(request));
  // Tested before the transport result, so a transfer stopped by the sink is reported as too large
  // whatever send returned for it.
  if (*too_large) co_return Reply{.response = {}, .too_large = true};
  if (!response) co_return std::unexpected(AppError::network(response.error().text));
  // The bytes went to the sink, so they are put back where the parser expects them.
  response->body = std::move(*body);
  co_return Reply{.response = std::move(*response), .too_large = false};
}

runtime::Task<Result<LauncherUpdateCheck>> check_remote(const shell::AppHandle& app,
                                                        const AppState& state,
                                                        PendingUpdate& pending,
                                                        const LauncherUpdateSettings& settings,
                                                        std::string current,
                                                        std::optional<std::string> policy_min) {
  // The same target goes into the address and into the platform key below, so the entry looked up
  // belongs to the kind of package that was asked for.
  const std::string_view target =
      bootstrap_path(settings) ? common::kBootstrapUpdateTarget : common::kShellUpdateTarget;
  const std::string url = fmt::format("{}/launcher/update/{}/{}/{}?channel={}", state.api.api_base,
                                      target, common::kUpdateArch, current, kChannel);

  auto reply = co_await get_reply(state, url);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->too_large) {
    co_return std::unexpected(
        AppError::network(fmt::format("update json: reply larger than {} bytes", kMaxReplyBytes)));
  }
  const http::Response& response = reply->response;
  // No content means no update, so the kept description and offer are both cleared. There is no
  // reply to read a minimum from, and the policy's one is used.
  if (response.status == 204) {
    KRVN_INFO(kLauncherUpdateTarget, "launcher {} is up to date ({})", current, target);
    if (pending.kept.poisoned()) co_return std::unexpected(poisoned_update_state());
    pending.kept.set({});
    co_return no_update(std::move(current), std::move(policy_min));
  }
  if (!response.success()) {
    co_return std::unexpected(AppError::network(
        fmt::format("update check: HTTP {}", http::status_with_reason(response.status))));
  }
  auto raw = common::parse<RawUpdate>(response.body);
  if (!raw) co_return std::unexpected(AppError::network("update json: " + raw.error()));

  // The reply's own minimum replaces the policy's even when it is lower: with 1.2.0 in the reply
  // and 1.5.0 in the policy, 1.2.0 applies.
  std::optional<std::string> minimum = raw->min_version ? raw->min_version : policy_min;
  const auto entry = raw->platforms.find(fmt::format("{}-{}", target, common::kUpdateArch));
  // An offer needs both a higher version and a package for this platform. Otherwise the page hears
  // of no update, though the minimum may still demand one.
  if (!is_newer(raw->version, current) || entry == raw->platforms.end()) {
    co_return no_update(std::move(current), std::move(minimum));
  }

  // Either reason is enough: 1.4.0 with a minimum of 1.5.0 must update even when the reply is not
  // mandatory. Worked out here because current and minimum are moved away below.
  const bool must_update = raw->mandatory || below_min_version(current, minimum);
  KRVN_INFO(kLauncherUpdateTarget, "launcher update {} → {} via {} (mandatory={}, min={})", current,
            raw->version, target, raw->mandatory, debug_text(minimum));
  const bool through_updater = !bootstrap_path(settings);
  std::optional<common::Json> description;
  if (through_updater) {
    // The address and both versions are passed as copies, since they are still needed afterwards.
    auto found = co_await updater_description(app, state, url, current, raw->version);
    if (!found) co_return std::unexpected(std::move(found.error()));
    description = std::move(*found);
  }
  // The description and the offer change together, in the order the checks finish. Without a
  // description of its own, an offer keeps only a description of the same version: the install
  // must never take an update other than the one the page was offered.
  if (description && pending.kept.poisoned()) {
    co_return std::unexpected(poisoned_update_state());
  }
  // Suppose a description of 2.0.0 is kept and this check brought none. An offer of 2.0.0 leaves
  // it in place, an offer of 2.1.0 drops it. On the bootstrap path the description is left alone
  // and only the offered version changes.
  pending.kept.update([&](PendingUpdate::Kept& kept) {
    if (description) {
      kept.found = std::move(description);
    } else if (through_updater && kept_version(kept) != raw->version) {
      kept.found.reset();
    }
    kept.offered = raw->version;
  });

  LauncherUpdateCheck out;
  out.current = std::move(current);
  out.available = true;
  out.version = std::move(raw->version);
  out.notes = std::move(raw->notes);
  out.pub_date = std::move(raw->pub_date);
  // Still valid after the moves above, because they take single fields of the reply and leave its
  // platforms map in place.
  out.size = entry->second.size;
  out.mandatory = raw->mandatory;
  out.min_version = std::move(minimum);
  out.must_update = must_update;
  co_return out;
}

}  // namespace

// Strictly below: 1.4.9 against 1.5.0 is true, 1.5.0 against itself is false. With no minimum, or
// if either text fails to parse, it is false, so a malformed minimum cannot force an update.
bool below_min_version(std::string_view current, const std::optional<std::string>& minimum) {
  if (!minimum) return false;
  const auto have = common::SemVer::parse(current);
  const auto need = common::SemVer::parse(*minimum);
  return have && need && *have < *need;
}

// Runs one whole check: it gathers the version and the cached policy's minimum, asks the server
// unless in mock mode, then records the outcome. The app handle and settings are taken by value
// because they must survive the suspensions.
runtime::Task<Result<LauncherUpdateCheck>> fetch_launcher_update(shell::AppHandle app,
                                                                 LauncherUpdateSettings settings) {
  auto state = app.state().get<AppState>();
  if (!state) co_return std::unexpected(AppError::other(state.error()));
  auto pending = app.state().get<PendingUpdate>();
  if (!pending) co_return std::unexpected(AppError::other(pending.error()));

  std::string current = app.package_version();
  std::optional<std::string> policy_min;
  if (auto policy = session::cached_launcher_policy(**state)) policy_min = policy->min_version;

  Result<LauncherUpdateCheck> result;
  if ((*state)->config.mock) {
    result = no_update(std::move(current), std::move(policy_min));
  } else {
    result = co_await check_remote(app, **state, **pending, settings, std::move(current),
                                   std::move(policy_min));
  }
  // A failed check returns before the mark and the tray flag are touched, so both still describe
  // the last success.
  if (!result) co_return result;

  if (auto memory = last_check_state(app)) {
    // The policy is read again here, so the mark holds the one cached when the check ended. The
    // steady clock keeps the mark's age unaffected by changes to the system time.
    memory->mark.set(LauncherCheckMark{session::cached_launcher_policy(**state),
                                       std::chrono::steady_clock::now()});
  }
  // Set on each success, so a check that finds nothing also clears a flag raised earlier.
  set_launcher_update_flag(app, result->available);
  co_return result;
}

runtime::Task<Result<LauncherUpdateCheck>> fetch_launcher_update(shell::AppHandle app) {
  return fetch_launcher_update(std::move(app), LauncherUpdateSettings());
}

// Looks without registering anything: the result is empty both before the first check and while no
// check has succeeded.
std::optional<LauncherCheckMark> last_launcher_check(const shell::AppHandle& app) {
  auto memory = app.state().try_get<LastLauncherCheck>();
  if (!memory) return std::nullopt;
  return memory->mark.get();
}

std::expected<void, std::string> emit_launcher_update_info(const shell::AppHandle& app,
                                                           const LauncherUpdateCheck& check) {
  // Built-at-run-time payloads list their members by name.
  const common::Json payload(common::to_json(check));
  return emit_page_event(app, kLauncherInfoEvent, payload);
}

}  // namespace krvn::commands
