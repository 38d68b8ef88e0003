/*
 * Brings the launcher's backend up in one pass, from logging through settings, API client,
 * updater, session store and voice engine to the tray and the background tasks. Steps pass objects
 * on through locals and register the lasting ones in app.state(), where hooks and the exit code
 * look them up by type. A step that reports an error stops the pass and its text goes back to the
 * caller; nothing here unregisters what earlier steps put in place.
 */
#include "app/app.hpp"

#include <cstdio>

#include "api/client.hpp"
#include "app/log_setup.hpp"
#include "app/tray.hpp"
#include "app/watch_loop.hpp"
#include "build_config.hpp"
#include "commands/pending_update.hpp"
#include "common/text.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/voice_bridge_hook.hpp"
#include "game/exit_watch.hpp"
#include "game/launch.hpp"
#include "logging/logging.hpp"
#include "platform/credentials.hpp"
#include "session/state.hpp"
#include "session/store.hpp"
#include "voice/engine.hpp"
#include "voice/net/hub.hpp"

namespace krvn {
namespace {

constexpr std::string_view kAppTarget = "krvn_launcher_lib";
constexpr std::chrono::seconds kGameLogCheckDelay{45};

// No profile gives None; a profile named beta gives Some("beta").
std::string profile_field(const std::optional<std::string>& profile) {
  if (!profile) return "None";
  return "Some(\"" + *profile + "\")";
}

void log_starting(const Config& config, const Settings& settings, const std::string& api_base) {
  using logging::LogField;
  std::vector<LogField> fields = {
      {"version", "\"" + std::string(build::kLauncherVersion) + "\""},
      {"mock", config.mock ? "true" : "false"},
      {"mock_cdn", config.mock_cdn ? "true" : "false"},
      {"api", api_base},
      {"cdn", config.cdn_base},
      {"install_dir", settings.install_dir},
      {"profile", profile_field(current_profile())},
  };
  KRVN_EVENT(logging::Level::Info, kAppTarget, std::move(fields), "launcher starting");
}

std::shared_ptr<updater::Updater> make_updater(const shell::AppHandle& app,
                                               const api::ApiClient& api,
                                               const Settings& settings) {
  updater::UpdaterShared shared;
  shared.install_dir = settings.install_dir;
  // The index decides the starting state: with a version in it the state is Ready, without one
  // NotInstalled. The folder has to be set first, because the index is loaded from it.
  shared.index = updater::load_index(shared.install_dir);
  shared.state = updater::UpdateState::of(shared.index.version
                                              ? updater::UpdateState::Kind::Ready
                                              : updater::UpdateState::Kind::NotInstalled);
  shared.game_language = settings.game_language;
  shared.optional_overlays = optional_overlays_for(settings.vulkan_dxvk);
  shared.download_threads = settings.download_threads;
  return std::make_shared<updater::Updater>(updater::make_updater(
      std::make_shared<AppEmitter>(app), api, std::move(shared),
      download_limit_bytes_per_sec(settings)));
}

}  // namespace

// A renewal keeps the same account and its voice session. Weak, so the hook held by the
// registry does not keep the application alive.
session::ChangeHook voice_control_hook(const shell::AppHandle& app) {
  std::weak_ptr<shell::AppCore> core = app.core();
  return [core](session::SessionChange change) {
    if (change == session::SessionChange::Renewed) return;
    auto alive = core.lock();
    if (!alive) return;
    // Looked up at each change, not captured: the session store receives this hook before the hub
    // is registered, so a change arriving earlier finds no hub and is dropped.
    auto hub = shell::AppHandle(alive).state().try_get<voice::VoiceHub>();
    if (!hub) return;
    hub->send_control(change == session::SessionChange::SignedIn ? voice::VoiceControl::SignedIn
                                                                 : voice::VoiceControl::SignedOut);
  };
}

namespace {

// Everything after logging; its error ends start-up.
std::expected<void, std::string> set_up_with_logging(shell::AppHandle& app) {
  // 4-7.
  Config config = config_from_env();
  auto settings = load_settings();
  if (!settings) return std::unexpected(settings.error().display());
  // A non-empty override wins over the configured base. This trimmed text serves the log line
  // only; the client below is given both values as they are.
  const std::string api_base(common::strip_trailing_slashes(
      settings->api_base_override.empty() ? config.api_base : settings->api_base_override));
  // Logs the flags as configured: with mock on and mock_cdn off it shows mock_cdn as false,
  // although the client is then built with the mock CDN on (false || true).
  log_starting(config, *settings, api_base);

  // 8-11.
  auto api = api::make_api_client(config.api_base, config.cdn_base, settings->api_base_override,
                                  config.mock, config.mock_cdn || config.mock);
  if (!api) return std::unexpected(api.error().display());
  // The updater is built from *api, so this has to come before AppState takes the client by move.
  auto updater = make_updater(app, *api, *settings);
  const bool client_update = updater::current_update_state(*updater->shared).kind ==
                             updater::UpdateState::Kind::UpdateAvailable;
  // A second owner: `updater` itself is moved into AppState on the next line, and
  // follow_running_game still needs the object afterwards.
  const std::shared_ptr<updater::Updater> shared_updater = updater;
  auto state = std::make_shared<AppState>(std::move(config), std::move(*api), std::move(updater));
  // A static initialiser runs once per process, so the cancel step is registered a single time
  // even if this function were entered again.
  static const bool credentials_end_with_the_runtime = [] {
    runtime::on_shutdown([] { platform::secret_service_credentials()->cancel_all(); });
    return true;
  }();
  (void)credentials_end_with_the_runtime;
  // The store gets its own copy of the pointer, so it has to be made before the line below moves
  // `state` into the registry.
  app.state().manage(session::make_session_store(state, platform::secret_service_credentials(),
                                                 voice_control_hook(app)));
  app.state().manage(std::move(state));
  app.state().manage(std::make_shared<PendingUpdate>());
  app.state().manage(std::make_shared<game::FollowedGames>());
  // A game left running by a launcher that has ended is this launcher's to follow.
  game::follow_running_game(app, *shared_updater);

  // 12.
  auto hub = voice::start_voice_engine(app, settings->install_dir);
  if (!hub) return std::unexpected(hub.error().display());
  // The game launch rewrites the bridge file through this, without reaching into voice/.
  std::weak_ptr<voice::VoiceHub> weak_hub = *hub;
  // The callback holds the hub weakly, so registering it does not prolong the hub's life; once the
  // hub is gone, a call does nothing.
  app.state().manage(std::make_shared<VoiceBridgeRewrite>(
      VoiceBridgeRewrite{[weak_hub](const std::filesystem::path& install_dir) {
        if (auto alive = weak_hub.lock()) voice::rewrite_bridge_file(*alive, install_dir);
      }}));
  // The move comes after weak_hub was taken from the same pointer. From here on voice_control_hook
  // finds the hub and can pass sign-ins and sign-outs to it.
  app.state().manage(std::move(*hub));

  // 13-15.
  build_tray(app, client_update);
  RefreshSignal signal;
  start_watch_loop(app, signal);
  app.state().manage(std::make_shared<RefreshSignal>(signal));
  game::spawn_game_log_check(app, kGameLogCheckDelay, std::nullopt);
  return {};
}

}  // namespace

std::expected<void, std::string> setup_hook(shell::AppHandle& app) {
  // 1-3: logging exists before anything logs.
  const std::filesystem::path folder = logging::log_folder();
  // Pruning and writing share this prefix and the folder, so old files are cleared under the same
  // name this process is about to log to.
  const std::string prefix = profile_file_name(logging::kLogPrefix);
  logging::prune_old_logs(folder, prefix);
  auto guard = logging::init_logging(folder, prefix);
  if (!guard) return std::unexpected(guard.error());
  // The guard has to outlive this function; held in the registry, it is still there for `run` to
  // flush at the end of the process.
  app.state().manage(std::make_shared<logging::LogWriterGuard>(std::move(*guard)));

  auto ready = set_up_with_logging(app);
  // Standard error is often nowhere to be seen: the log says why the launcher did not start.
  if (!ready) KRVN_ERROR(kAppTarget, "start-up failed: {}", ready.error());
  return ready;
}

}  // namespace krvn
