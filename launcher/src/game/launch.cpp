#include "game/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "api/mock/registry.hpp"
#include "api/server_status.hpp"
#include "session/server_status.hpp"
#include "common/text.hpp"
#include "core/settings.hpp"
#include "session/state.hpp"
#include "core/voice_bridge_hook.hpp"
#include "game/exit_watch.hpp"
#include "core/cancel_signal.hpp"
#include "game/presence_task.hpp"
#include "game/report.hpp"
#include "logging/logging.hpp"
#include "platform/process.hpp"
#include "platform/processes.hpp"
#include "session/store.hpp"
#include "shell/store.hpp"
#include "updater/handle.hpp"
#include "updater/status.hpp"

namespace krvn::game {
namespace {

constexpr std::string_view kLaunchTarget = "krvn_launcher_lib::commands::client";
constexpr std::string_view kMockToken = "krvn_mock_game_token_";

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = common::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> saved_login_of(const shell::AppHandle& app) {
  auto store = app.state().try_get<session::SessionStore>();
  return store ? store->saved_login() : std::nullopt;
}

// The first of the games found running that can still be followed; nothing when all have
// ended since the search. Each is asked again once its process is held: a pid freed since the
// search may have gone to another program.
std::optional<platform::ChildProcess> follow_found(const std::vector<std::uint32_t>& pids,
                                                   const std::filesystem::path& dir) {
  for (const std::uint32_t pid : pids) {
    auto process = platform::ChildProcess::follow(pid);
    if (!process) {
      KRVN_WARN(kLaunchTarget, "cannot follow the running game (pid {}): {}", pid,
                process.error());
      continue;
    }
    if (!platform::is_game_process(pid, dir)) {
      KRVN_INFO(kLaunchTarget, "pid {} no longer runs the game, not followed", pid);
      continue;
    }
    return std::move(*process);
  }
  return std::nullopt;
}

// The exit watch of a game this launcher did not start.
void spawn_found_game_watch(const shell::AppHandle& app, const updater::Updater& up,
                            const std::shared_ptr<FollowedGames>& games,
                            platform::ChildProcess process) {
  const std::filesystem::path dir = updater::updater_install_dir(*up.shared);
  ExitWatch watch{std::make_shared<platform::ChildProcess>(std::move(process)),
                  follow_game(games, std::make_shared<CancelSignal>(), dir),
                  updater::clone_updater(up),
                  false,
                  std::nullopt,
                  app,
                  std::nullopt,
                  {}};
  watch.found_running = true;
  if (auto timings = app.state().try_get<GameTimings>()) watch.timings = *timings;
  spawn_exit_watch(std::move(watch));
}

// Runs a launch step unless the launcher is exiting; without the followed games (tests that
// build no exit) every step runs.
template <class F>
bool unless_exiting(const std::shared_ptr<FollowedGames>& games, F&& step) {
  if (!games) {
    std::forward<F>(step)();
    return true;
  }
  return games->unless_exiting(std::forward<F>(step));
}

}  // namespace

std::optional<std::filesystem::path> game_executable(const std::filesystem::path& install_dir) {
  std::error_code error;
  for (const char* name : {"Korvane.exe", "WorldOfTanks.exe"}) {
    if (std::filesystem::exists(install_dir / name, error)) return install_dir / name;
  }
  return std::nullopt;
}

ChosenHost choose_autologin_host(const std::optional<std::string>& cached_login,
                                 const std::optional<api::RelayInfo>& cached_relay,
                                 const api::GameToken& token, bool use_relay) {
  std::string main = non_blank(cached_login).value_or(token.login_address);
  if (!use_relay) return {std::move(main), HostSource::Main};
  std::optional<std::string> relay;
  if (cached_relay) relay = non_blank(cached_relay->login_address);
  if (!relay) relay = non_blank(token.relay_login_address);
  if (relay) return {std::move(*relay), HostSource::Relay};
  return {std::move(main), HostSource::RelayMissing};
}

std::string autologin_text(const api::GameToken& token, const std::string& host) {
  const common::Json file = {{"expires_at", token.expires_at},
                             {"host", host},
                             {"login", token.login},
                             {"token", token.token}};
  return file.dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // An older file kept its mode through O_CREAT; the token must not stay readable by others.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string message = std::strerror(errno);
      ::close(fd);
      return std::unexpected(message);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::string presence_language(std::string_view setting) {
  for (std::string_view known : {"ru", "uk", "pl", "en"}) {
    if (setting == known) return std::string(known);
  }
  return "ru";
}

std::string launch_log_line(std::uint32_t pid, const std::vector<std::string>& args, bool vulkan) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) list += ", ";
    list += common::debug_quoted(args[i]);
  }
  list += "]";
  return fmt::format("game started (pid Some({})) with args {}{}", pid, list,
                     vulkan ? ", Vulkan (DXVK)" : "");
}

std::string play_seconds_key(const std::optional<std::string>& login) {
  return "play_seconds." + (login ? *login : std::string("*"));
}

Result<api::GameToken> mock_game_token(std::string_view access_token) {
  auto account = api::mock::mock_account_for_token(access_token);
  if (!account) return std::unexpected(account.error());
  api::GameToken token;
  token.login = account->login ? *account->login : account->nickname;
  token.token = std::string(kMockToken) + fmt::format("{:x}", 0x4b52564eu);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  token.expires_at = (now < 0 ? 0 : now) + 180;
  token.login_address = "127.0.0.1:20014";
  if (auto relay = api::mock_relay()) token.relay_login_address = relay->login_address;
  return token;
}

void set_client_error(const updater::Updater& updater, std::string message) {
  auto guard = updater::lock_update_status(*updater.shared);
  if (!guard) return;
  updater::set_update_state(updater, **guard, updater::UpdateState::error(std::move(message)));
}

runtime::Task<Result<void>> launch_game(shell::AppHandle app, std::shared_ptr<AppState> state) {
  const updater::Updater& up = *state->updater;
  const std::filesystem::path dir = updater::updater_install_dir(*up.shared);
  // Held for the whole launch: the exit clears the registry, and a launch that resumes after
  // that must still see that the exit began.
  const auto games = app.state().try_get<FollowedGames>();

  auto settings = load_settings();
  if (!settings) co_return std::unexpected(settings.error());
  const auto exe = game_executable(dir);
  // A game left running by a launcher that has ended: a second one from the same folder would
  // fight it over the client's files. The search reads all of /proc: not on a runtime worker.
  auto search = [up = updater::clone_updater(up), dir] { return updater::running_game(up, dir); };
  const auto running_pids = co_await runtime::run_blocking(std::move(search));
  // Followed before the client counts as Running: one that ended since the search is no reason
  // to refuse, nor to stay Running with nothing to wait for.
  std::optional<platform::ChildProcess> running = follow_found(running_pids, dir);
  {
    // The state test comes first and shares one hold of the lock with the change, so a busy
    // state (a download, a verification, a running game) is never overwritten and two
    // launches cannot both start the game.
    auto guard = updater::lock_update_status(*up.shared);
    if (!guard) co_return std::unexpected(guard.error());
    if ((*guard)->state.kind != updater::UpdateState::Kind::Ready) {
      co_return std::unexpected(
          AppError::invalid_state(fmt::format("client is not ready: {}", (*guard)->state.debug())));
    }
    if (running) {
      updater::set_update_state(up, **guard,
                                updater::UpdateState::of(updater::UpdateState::Kind::Running));
    }
    if (!exe) {
      const std::string message =
          fmt::format("{} not found in {}", "WorldOfTanks.exe", dir.string());
      updater::set_update_state(up, **guard, updater::UpdateState::error(message));
      co_return std::unexpected(AppError::io(message));
    }
    if (!running) {
      updater::set_update_state(up, **guard,
                                updater::UpdateState::of(updater::UpdateState::Kind::Running));
    }
  }
  if (running) {
    spawn_found_game_watch(app, up, games, std::move(*running));
    co_return std::unexpected(AppError::invalid_state(
        fmt::format("client is not ready: {}",
                    updater::UpdateState::of(updater::UpdateState::Kind::Running).debug())));
  }

  const auto autologin = dir / kAutologinFile;
  std::error_code ignored;
  std::filesystem::remove(autologin, ignored);

  if (auto pair = session::cached_tokens(*state)) {
    Result<api::GameToken> token = std::unexpected(AppError::other("no token"));
    if (!state->api.mock) {
      token = co_await api::api_game_token(state->api, pair->access);
    } else {
      co_await runtime::sleep_for(std::chrono::milliseconds(350));
      token = mock_game_token(pair->access);
    }
    if (!token) {
      KRVN_WARN(kLaunchTarget, "game token not issued, normal login: {}", token.error());
    } else {
      // The game may write it into its log; a report must not carry it, also one made by a
      // later launcher after this one has ended: the store keeps a mark of it, not the token.
      session::remember_game_token(token->token);
      // Kept only while the exit has not begun: nothing is written after the player quit.
      auto keep_mark = [games, token = token->token] {
        std::optional<std::expected<void, std::string>> kept;
        (void)unless_exiting(games, [&] {
          auto store = open_settings_store();
          if (!store) {
            kept = std::unexpected(store.error().display());
          } else {
            kept = keep_token_mark(**store, token);
          }
        });
        return kept;
      };
      const auto kept = co_await runtime::run_blocking(std::move(keep_mark));
      if (!kept) co_return std::unexpected(AppError::cancelled());
      if (!*kept) KRVN_WARN(kLaunchTarget, "cannot keep the game token's mark: {}", kept->error());
      const auto chosen = choose_autologin_host(session::cached_login_address(*state),
                                                session::cached_relay_info(*state), *token,
                                                settings->use_relay);
      if (chosen.source == HostSource::Relay) {
        KRVN_INFO(kLaunchTarget, "autologin via relay {}", chosen.host);
      } else if (chosen.source == HostSource::RelayMissing) {
        KRVN_WARN(kLaunchTarget, "relay is on but the server gave no relay address, using the main one");
      }
      std::expected<void, std::string> written;
      // The token request may have been answered after the player quit: the exit has removed
      // the token file by then and must not find a new one behind it.
      if (!unless_exiting(games, [&] {
            written = write_private_file(autologin, autologin_text(*token, chosen.host));
          })) {
        co_return std::unexpected(AppError::cancelled());
      }
      if (!written) {
        KRVN_WARN(kLaunchTarget, "cannot write {}: {}", autologin.string(), written.error());
      } else {
        KRVN_INFO(kLaunchTarget, "autologin token written for {}", token->login);
      }
    }
  }
  // With or without a token: the game finds the voice bridge through this file.
  const auto voice = app.state().try_get<VoiceBridgeRewrite>();
  if (!unless_exiting(games, [&] {
        if (voice && voice->rewrite) voice->rewrite(dir);
      })) {
    co_return std::unexpected(AppError::cancelled());
  }

  const bool vulkan = updater::vulkan_mode(*up.shared);
  std::filesystem::remove(dir / "WorldOfTanks_d3d9.log", ignored);

  const LogMark log_mark = mark_game_log(dir);
  platform::ProcessOptions options{*exe, dir, state->config.game_args, {}};
  if (vulkan) options.added_env = {{"DXVK_LOG_LEVEL", "none"}, {"DXVK_LOG_PATH", "none"}};
  auto cancel = std::make_shared<CancelSignal>();
  std::expected<platform::ChildProcess, std::string> child = std::unexpected(std::string());
  std::shared_ptr<FollowedGame> followed;
  // Started and taken into the followed games in one step: the exit either comes first and
  // nothing starts, or it finds the game and lets go of it.
  if (!unless_exiting(games, [&] {
        child = platform::ChildProcess::start(options);
        if (child) followed = follow_game(games, cancel, dir);
      })) {
    std::filesystem::remove(autologin, ignored);
    co_return std::unexpected(AppError::cancelled());
  }
  if (!child) {
    // The auto-login file holds a live sign-in token: do not leave it behind for nobody.
    std::filesystem::remove(autologin, ignored);
    const std::string message = fmt::format("cannot start {}: {}", exe->string(), child.error());
    set_client_error(up, message);
    co_return std::unexpected(AppError::io(message));
  }
  KRVN_INFO(kLaunchTarget, "{}", launch_log_line(child->pid(), state->config.game_args, vulkan));

  if (settings->discord_presence && !state->config.discord_app_id.empty()) {
    PresenceInputs inputs;
    inputs.app_id = state->config.discord_app_id;
    inputs.install_dir = dir;
    inputs.language = presence_language(settings->language);
    inputs.pid = child->pid();
    inputs.site_url = presence_site_url();
    runtime::spawn("presence", [inputs, cancel]() { return presence_task(inputs, cancel); });
  }
  auto window = app.get_window("main");
  if (settings->minimize_on_launch && window) (void)window->hide();

  ExitWatch watch{std::make_shared<platform::ChildProcess>(std::move(*child)),
                  std::move(followed),
                  updater::clone_updater(up),
                  vulkan,
                  saved_login_of(app),
                  app,
                  window,
                  {}};
  watch.log_mark = log_mark;
  if (auto timings = app.state().try_get<GameTimings>()) watch.timings = *timings;
  spawn_exit_watch(std::move(watch));
  co_return Result<void>{};
}

namespace {

// Weak, so a search still under way never keeps an ended application alive; the followed games
// are held, so a search that ends during the exit still sees that the exit began.
runtime::Task<void> follow_game_found_at_start(std::weak_ptr<shell::AppCore> weak,
                                               std::shared_ptr<const updater::Updater> owned,
                                               std::shared_ptr<FollowedGames> games) {
  const updater::Updater& up = *owned;
  const std::filesystem::path dir = updater::updater_install_dir(*up.shared);
  auto search = [owned, dir] { return follow_found(updater::running_game(*owned, dir), dir); };
  auto process = co_await runtime::run_blocking(std::move(search));
  if (!process || (games && games->exiting())) co_return;
  auto core = weak.lock();
  if (!core) co_return;
  const shell::AppHandle app(core);
  {
    auto guard = updater::lock_update_status(*up.shared);
    if (!guard || (*guard)->state.kind != updater::UpdateState::Kind::Ready) co_return;
    updater::set_update_state(up, **guard,
                              updater::UpdateState::of(updater::UpdateState::Kind::Running));
  }
  KRVN_INFO(kLaunchTarget, "game already running (pid {}), following it", process->pid());
  // An exit that begins from here on finds the watch's game among the followed ones, or lets
  // go of it as it is added.
  spawn_found_game_watch(app, up, games, std::move(*process));
}

}  // namespace

void follow_running_game(const shell::AppHandle& app, const updater::Updater& up) {
  // Held through a pointer: g++ 12 destroys a coroutine's class-type argument twice when it
  // was moved in.
  auto owned = std::make_shared<const updater::Updater>(updater::clone_updater(up));
  runtime::spawn("follow_running_game",
                 [weak = std::weak_ptr<shell::AppCore>(app.core()), owned,
                  games = app.state().try_get<FollowedGames>()]() {
                   return follow_game_found_at_start(weak, owned, games);
                 });
}

common::OrderedJson get_play_time(shell::AppHandle app) {
  std::uint64_t seconds = 0;
  if (auto store = open_settings_store()) {
    seconds = stored_seconds((*store)->get(play_seconds_key(saved_login_of(app))));
  }
  return common::OrderedJson{{"local_seconds", seconds}};
}

}  // namespace krvn::game
