// The launcher update install: the hand-over to krvn-bootstrap or the launcher's own updater.
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "core/page_events.hpp"
#include "api/client.hpp"
#include "commands/launcher_update.hpp"
#include "commands/pending_update.hpp"
#include "logging/logging.hpp"
#include "session/state.hpp"
#include "updater/handle.hpp"

namespace krvn::commands {
namespace {

constexpr std::string_view kLauncherUpdateInstallTarget =
    "krvn_launcher_lib::commands::launcher_update";

using Kind = updater::UpdateState::Kind;

// Claims the install for one caller at a time; a second request while the package is being
// fetched or swapped is refused rather than racing the first.
class InstallClaim {
 public:
  // The test and the change sit in one update call; split into a read and a later write, two
  // requests could both find the state free and both go on.
  explicit InstallClaim(std::shared_ptr<PendingUpdate> pending) : pending_(std::move(pending)) {
    owned_ = pending_->install.update([](PendingUpdate::Install& install) {
      if (install == PendingUpdate::Install::Running) return false;
      install = PendingUpdate::Install::Running;
      return true;
    });
  }
  ~InstallClaim() {
    // A refused claim is destroyed too, so only the one that set Running may set Idle; otherwise a
    // second request would free the first one's claim in the middle of its install.
    if (owned_) pending_->install.set(PendingUpdate::Install::Idle);
  }
  // A copy would carry owned_ along and set Idle while the first object still holds the claim.
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;
  bool owned() const { return owned_; }

 private:
  std::shared_ptr<PendingUpdate> pending_;
  bool owned_ = false;
};

// An empty result means the install may go on. The recorded update state is asked first and the
// running processes after it, so a game that the state does not show as Running is still found.
Result<void> refusal(const AppState& state) {
  const Kind kind = updater::current_update_state(*state.updater->shared).kind;
  if (kind == Kind::Downloading || kind == Kind::Verifying) {
    return std::unexpected(AppError::validation("launcher_update_busy"));
  }
  if (kind == Kind::Running) return std::unexpected(AppError::validation("game_running"));
  const std::filesystem::path install_dir = updater::updater_install_dir(*state.updater->shared);
  // The same rule as every other refusal: only the game's own executables count, so a launcher
  // or a helper kept in the install folder does not block its own update.
  if (!updater::running_game(*state.updater, install_dir).empty()) {
    return std::unexpected(AppError::validation("game_running"));
  }
  return {};
}

runtime::Task<Result<void>> hand_over(shell::AppHandle app, std::filesystem::path bootstrap,
                                      std::chrono::milliseconds delay) {
  emit_launcher_progress(app, 0, std::nullopt, "install");
  auto started = start_bootstrap(bootstrap);
  if (!started) {
    co_return std::unexpected(AppError::io("cannot start bootstrapper: " + started.error()));
  }
  KRVN_INFO(kLauncherUpdateInstallTarget, "bootstrapper started; exiting for update");
  // The caller's InstallClaim stays held during this sleep, so a second request in the gap is
  // refused instead of starting a second bootstrap.
  co_await runtime::sleep_for(delay);
  app.exit(0);
  co_return Result<void>();
}

// `pending` and `settings` are references used across suspension points, so they must outlive this
// task; install_launcher_update keeps both in its own frame while it awaits the result.
runtime::Task<Result<void>> self_install(shell::AppHandle app, const PendingUpdate& pending,
                                         const LauncherUpdateSettings& settings) {
  if (pending.kept.poisoned()) co_return std::unexpected(AppError::other("update state poisoned"));
  // One copy gives `found` and `offered` from the same moment, and a check that ends during the
  // download cannot change what is being installed.
  const PendingUpdate::Kept kept = pending.kept.get();
  if (!kept.found) {
    co_return std::unexpected(
        AppError::invalid_state("no pending launcher update; call check first"));
  }
  auto update = common::from_json<updater::SelfUpdate>(*kept.found);
  if (!update) co_return std::unexpected(AppError::other("update failed: " + update.error()));
  // A description left from an earlier check is not what the page offered the player.
  if (kept.offered != std::optional<std::string>(update->version)) {
    // With 1.4.0 offered and 1.3.0 kept the install stops here. It also stops when nothing was
    // offered, since an empty optional never equals a version.
    co_return std::unexpected(AppError::invalid_state(fmt::format(
        "pending launcher update {} is not the offered one; call check first", update->version)));
  }

  // Both callbacks below capture this counter by reference; that holds because the coroutine
  // awaits the whole install before its frame ends.
  std::atomic<std::uint64_t> downloaded{0};
  emit_launcher_progress(app, 0, std::nullopt, "download");

  const auto executable = launcher_executable(settings);
  if (!executable) {
    co_return std::unexpected(AppError::other("update failed: the launcher executable is unknown"));
  }
  updater::SelfUpdateOptions options;
  options.executable = *executable;
  options.max_package_bytes = settings.max_package_bytes;
  auto client = settings.download_client ? settings.download_client() : api::download_client();
  if (!client) {
    KRVN_ERROR(kLauncherUpdateInstallTarget, "launcher update failed: {}",
               client.error().display());
    co_return std::unexpected(AppError::other("update failed: " + client.error().display()));
  }
  auto updater = updater::SelfUpdater::build(app.context().updater, *client, std::move(options));
  if (!updater) co_return std::unexpected(AppError::other("update failed: " + updater.error()));

  updater::ChunkFn on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    // fetch_add returns the count before the addition, so the length is added once more: after
    // chunks of 4096 and 1024 bytes the page is told 5120.
    const std::uint64_t now = downloaded.fetch_add(length) + length;
    emit_launcher_progress(app, now, total, "download");
  };
  // The counted bytes serve as both downloaded and total, so the page sees a complete bar even
  // when no total was known during the download.
  updater::DownloadedFn on_downloaded = [&] {
    const std::uint64_t all = downloaded.load();
    emit_launcher_progress(app, all, all, "install");
  };
  // Copied out for the log line at the end, because the next statement moves `*update` away.
  const std::string version = update->version;
  auto installed = co_await updater->download_and_install(
      std::move(*update), *client, std::move(on_chunk), std::move(on_downloaded));
  if (!installed) {
    KRVN_ERROR(kLauncherUpdateInstallTarget, "launcher update failed: {}", installed.error());
    co_return std::unexpected(AppError::other("update failed: " + installed.error()));
  }
  KRVN_INFO(kLauncherUpdateInstallTarget, "launcher update {} installed; restarting", version);
  // Reached only after a successful install; the error paths above return first and leave this
  // launcher running.
  app.restart();
  co_return Result<void>();
}

}  // namespace

std::expected<void, std::string> emit_launcher_progress(const shell::AppHandle& app,
                                                        std::uint64_t downloaded,
                                                        std::optional<std::uint64_t> total,
                                                        std::string_view phase) {
  common::OrderedJson payload = common::OrderedJson::object();
  payload["downloaded"] = downloaded;
  // An unknown total is sent as null rather than left out, so the payload has the same three keys
  // in each event.
  payload["total"] = total ? common::OrderedJson(*total) : common::OrderedJson(nullptr);
  payload["phase"] = std::string(phase);
  return emit_page_event(app, kLauncherProgressEvent, std::move(payload));
}

runtime::Task<Result<void>> install_launcher_update(shell::AppHandle app,
                                                    LauncherUpdateSettings settings) {
  auto state = app.state().get<AppState>();
  if (!state) co_return std::unexpected(AppError::other(state.error()));
  auto pending = app.state().get<PendingUpdate>();
  if (!pending) co_return std::unexpected(AppError::other(pending.error()));

  // Asked before the claim is taken, so a request refused for the game's sake never touches the
  // install state.
  if (auto refused = refusal(**state); !refused) co_return refused;
  // A named local, so the claim lasts until the awaited path below has finished; a temporary would
  // give it back at the end of this statement.
  InstallClaim claim(*pending);
  if (!claim.owned()) co_return std::unexpected(AppError::validation("launcher_update_busy"));

  if (auto bootstrap = bootstrap_path(settings)) {
    // This path does not read the kept update, so it works without an earlier check, unlike
    // self_install.
    co_return co_await hand_over(app, std::move(*bootstrap), settings.handover_delay);
  }
  co_return co_await self_install(app, **pending, settings);
}

// Not a coroutine itself: it passes on the other overload's task, whose by-value parameters hold
// the handle and the settings after this call returns.
runtime::Task<Result<void>> install_launcher_update(shell::AppHandle app) {
  return install_launcher_update(std::move(app), LauncherUpdateSettings());
}

}  // namespace krvn::commands
