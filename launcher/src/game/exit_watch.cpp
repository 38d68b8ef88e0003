#include "game/exit_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/page_events.hpp"
#include "common/text.hpp"
#include "core/settings.hpp"
#include "session/state.hpp"
#include "game/launch.hpp"
#include "game/log_check.hpp"
#include "logging/logging.hpp"
#include "platform/process.hpp"
#include "session/store.hpp"
#include "shell/store.hpp"
#include "updater/control.hpp"
#include "updater/status.hpp"

namespace krvn::game {
namespace {

constexpr std::string_view kExitWatchTarget = "krvn_launcher_lib::commands::client";
constexpr std::size_t kExitFactsHeld = 20;

// The list of held exit facts, registered by the first run or check that asks: a check that
// began before any run ended still sees the facts of one that ends meanwhile. None once the
// exit has cleared the state.
std::shared_ptr<HeldExitFacts> held_exit_facts(const shell::AppHandle& app) {
  (void)app.state().manage(std::make_shared<HeldExitFacts>());
  return app.state().try_get<HeldExitFacts>();
}

// Never destroyed: a check still pending at exit releases it while the runtime winds down,
// after static destructors have run.
runtime::AsyncMutex& game_log_lock() {
  static auto& lock = *new runtime::AsyncMutex;
  return lock;
}

// Reads, adds and saves the run's seconds; blocks on the disk (the save flushes). Nothing once
// the exit has let go: what this old process knows must not land over a newer launcher's file.
std::optional<Result<std::uint64_t>> write_play_time(const FollowedGame& followed,
                                                     const std::optional<std::string>& login,
                                                     std::uint64_t run_seconds) {
  if (followed.let_go) return std::nullopt;
  auto store = open_settings_store();
  if (!store) return Result<std::uint64_t>(std::unexpected(store.error()));
  const std::string key = play_seconds_key(login);
  const std::uint64_t value = stored_seconds((*store)->get(key)) + run_seconds;
  (*store)->set(key, value);
  if (auto saved = (*store)->save(); !saved) {
    return Result<std::uint64_t>(std::unexpected(AppError::io("store: " + saved.error())));
  }
  return Result<std::uint64_t>(value);
}

runtime::Task<void> run_exit_watch(std::shared_ptr<ExitWatch> owned) {
  ExitWatch& watch = *owned;
  const auto now = [&watch] {
    return watch.timings.clock ? watch.timings.clock() : std::chrono::steady_clock::now();
  };
  const auto started = now();
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice. The run's
  // session is read from the game's log in the same trip, off the runtime's workers: a second
  // trip through the blocking pool could meet it already torn down by an exit that began
  // meanwhile.
  auto wait_for_exit = [process = watch.process, followed = watch.followed,
                        read_session = !watch.found_running, mark = watch.log_mark] {
    auto outcome = process->wait(*followed->wait_cancel);
    std::optional<std::string> session;
    if (outcome && read_session && !followed->let_go) {
      session = run_session_key(followed->install_dir, mark);
    }
    return std::pair{std::move(outcome), std::move(session)};
  };
  const auto waited = co_await runtime::run_blocking(std::move(wait_for_exit));
  // The launcher is exiting: the game runs on, and what this old process knows must not
  // overwrite what a newer launcher has written meanwhile.
  if (!waited.first || watch.followed->let_go) co_return;
  const auto& outcome = *waited.first;
  watch.followed->launch_cancel->set();
  const auto run_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now() - started)
          .count());
  if (watch.found_running) {
    // Not our child: its exit code is not ours to read, which is no failure of the game.
    KRVN_INFO(kExitWatchTarget, "game exited after {}s (started before this launcher)",
              run_seconds);
  } else {
    KRVN_INFO(kExitWatchTarget, "{}", exit_log_line(outcome, run_seconds));
  }

  const std::optional<std::int32_t> code =
      outcome ? std::optional<std::int32_t>(*outcome) : std::nullopt;
  // Spawned, and the run's facts held, while the client still counts as Running: a check that
  // finds no game running finds them too, so it never reports this run's session without them.
  std::optional<ExitFacts> facts;
  if (!watch.found_running) facts = ExitFacts{code, run_seconds, waited.second};
  spawn_game_log_check(watch.app, watch.timings.log_check_after_exit, std::move(facts));

  // The auto-login file's token is spent once the game has ended.
  std::error_code ignored;
  std::filesystem::remove(watch.followed->install_dir / kAutologinFile, ignored);

  bool recheck = false;
  if (auto guard = updater::lock_update_status(*watch.updater.shared)) {
    if ((*guard)->state.kind == updater::UpdateState::Kind::Running) {
      updater::set_update_state(watch.updater, **guard,
                                updater::UpdateState::of(updater::UpdateState::Kind::Ready));
    }
    recheck = (*guard)->deferred_overlays.has_value();
  }
  if (recheck) updater::spawn_recheck(watch.updater);

  if (watch.found_running) co_return;
  if (watch.vulkan && (run_seconds < kCountedRunSeconds || !code || *code != 0)) {
    KRVN_WARN(kExitWatchTarget, "game in Vulkan mode exited with {} after {}s",
              code ? fmt::format("Some({})", *code) : std::string("None"), run_seconds);
    (void)emit_page_event(watch.app, "game://dxvk-failed",
                         common::OrderedJson{{"code", code ? common::OrderedJson(*code)
                                                           : common::OrderedJson(nullptr)},
                                             {"duration_s", run_seconds}});
  }
  if (run_seconds >= kCountedRunSeconds) {
    auto write = [followed = watch.followed, login = watch.login, run_seconds] {
      return write_play_time(*followed, login, run_seconds);
    };
    const auto total = co_await runtime::run_blocking(std::move(write));
    if (total && !*total) {
      KRVN_WARN(kExitWatchTarget, "cannot save play time: {}", total->error());
    } else if (total) {
      (void)emit_page_event(watch.app, "game://session",
                            common::OrderedJson{{"seconds", run_seconds},
                                                {"total_seconds", **total}});
    }
  }
  if (watch.window) {
    (void)watch.window->show();
    (void)watch.window->unminimize();
    (void)watch.window->set_focus();
  }
}

// What a run of the game-log check takes from the disk: the settings, the game's log and its
// parse, the search for a running game, and, only when a session is to be reported, the store,
// the client's status and id and the saved login.
struct CheckReads {
  std::string log_text;
  std::vector<LogSession> sessions;
  bool running = false;
  std::vector<ExitFacts> exits;  // of every ended run whose session may still wait
  std::optional<updater::UpdateStatus> status;  // none when the record cannot be built
  std::string client_id;
  bool vulkan = false;
  std::optional<std::string> saved_login;
  std::vector<TokenMark> token_marks;
  std::shared_ptr<shell::Store> store;
};

// Blocks: run on the blocking pool. None when the run ends here (reports off, no log, nothing
// to report). The held facts that no longer wait are let go of here; without a list, the
// check's own facts are the only ones.
std::optional<CheckReads> read_for_check(const updater::Updater& up,
                                         const session::SessionStore* session_store,
                                         HeldExitFacts* held,
                                         const std::optional<ExitFacts>& own_facts) {
  auto settings = load_settings();
  if (!settings || !settings->report_game_errors) return std::nullopt;
  const auto dir = updater::updater_install_dir(*up.shared);
  auto text = read_game_log(dir);
  if (!text) return std::nullopt;
  CheckReads reads;
  reads.log_text = std::move(*text);
  reads.running =
      updater::current_update_state(*up.shared).kind == updater::UpdateState::Kind::Running ||
      !updater::running_game(up, dir).empty();
  reads.sessions = parse_game_log(reads.log_text);
  // Taken after the test for a running game: a run that has ended by then holds its facts
  // already (its watch does so before the client counts as Ready), so its session is never
  // reported without them.
  if (held) {
    reads.exits = held->all();
  } else if (own_facts) {
    reads.exits.push_back(*own_facts);
  }
  const auto& exits = reads.exits;
  // Chosen as if nothing had been reported yet: when even then nothing qualifies, the run ends
  // without creating the installation id or reading the profile.
  if (select_for_run(reads.sessions, reads.running, exits, {}).empty()) {
    if (held) held->settle(exits, reads.sessions, {});
    return std::nullopt;
  }
  if (auto store = open_settings_store()) reads.store = std::move(*store);
  const auto reported = read_reported(reads.store.get());
  if (held) held->settle(exits, reads.sessions, reported);
  if (select_for_run(reads.sessions, reads.running, exits, reported).empty()) {
    return std::nullopt;
  }
  if (auto status = updater::update_status(*up.shared)) reads.status = std::move(*status);
  reads.client_id = load_client_id().value_or(std::string());
  reads.vulkan = updater::vulkan_mode(*up.shared);
  if (session_store) reads.saved_login = session_store->saved_login();
  if (reads.store) reads.token_marks = read_token_marks(*reads.store);
  return reads;
}

// Keeps only a weak reference while it sleeps, so a pending check never keeps an ended
// application alive.
runtime::Task<void> game_log_check(std::weak_ptr<shell::AppCore> weak,
                                   std::chrono::milliseconds delay,
                                   std::optional<ExitFacts> facts) {
  co_await runtime::sleep_for(delay);
  auto guard = co_await game_log_lock().lock();
  auto core = weak.lock();
  if (!core) co_return;
  const shell::AppHandle app(core);
  auto state = app.state().try_get<AppState>();
  if (!state) co_return;
  auto session_store = app.state().try_get<session::SessionStore>();
  // Every ended run's facts still held, this check's own among them.
  auto held = held_exit_facts(app);
  // One trip through the blocking pool: the runtime's workers never wait for a file.
  auto read = [up = state->updater, session_store, held, facts] {
    return read_for_check(*up, session_store.get(), held.get(), facts);
  };
  auto reads = co_await runtime::run_blocking(std::move(read));
  if (!reads) co_return;

  CheckRun run;
  run.log_text = std::move(reads->log_text);
  run.sessions = std::move(reads->sessions);
  run.running = reads->running;
  run.exits = std::move(reads->exits);
  if (reads->status) {
    run.context.client_version = reads->status->local_version;
    run.context.game_language = reads->status->game_language_applied;
  }
  run.context.client_id = std::move(reads->client_id);
  run.context.launcher_version = app.package_version();
  if (reads->vulkan) run.context.extra_mods = {"dxvk"};
  // Every token the launcher holds is hidden wherever the game wrote it.
  std::vector<std::string> secrets = session::remembered_secrets();
  if (auto pair = session::cached_tokens(*state)) {
    secrets.push_back(pair->access);
    secrets.push_back(pair->refresh);
  }
  if (session_store) {
    auto tokens = co_await session_store->load_tokens();
    if (tokens && *tokens) {
      run.access_token = (*tokens)->access;
      secrets.push_back((*tokens)->access);
      secrets.push_back((*tokens)->refresh);
    }
  }
  run.redactor =
      make_redactor(reads->saved_login, std::move(secrets), std::move(reads->token_marks));
  // Named first: g++ 12 destroyed the pointer made inside the co_await twice, which freed the
  // settings store that every later open still handed out.
  std::shared_ptr<shell::Store> reported_in = std::move(reads->store);
  auto pending = report_sessions(state->api, std::move(run), std::move(reported_in));
  co_await std::move(pending);
}

}  // namespace

void HeldExitFacts::keep(ExitFacts facts) {
  if (!facts.session) return;
  std::lock_guard lock(mutex_);
  facts_.push_back(std::move(facts));
  // Reports switched off leave every run's facts here: only the latest runs' are kept.
  if (facts_.size() > kExitFactsHeld) {
    facts_.erase(facts_.begin(),
                 facts_.end() - static_cast<std::ptrdiff_t>(kExitFactsHeld));
  }
}

std::vector<ExitFacts> HeldExitFacts::all() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

void HeldExitFacts::settle(const std::vector<ExitFacts>& seen,
                           const std::vector<LogSession>& sessions,
                           const std::vector<std::string>& reported) {
  std::vector<ExitFacts> settled;
  for (const auto& facts : seen) {
    if (!awaits_report(sessions, facts, reported)) settled.push_back(facts);
  }
  if (settled.empty()) return;
  std::lock_guard lock(mutex_);
  std::erase_if(facts_, [&](const ExitFacts& facts) {
    return std::find(settled.begin(), settled.end(), facts) != settled.end();
  });
}

FollowedGame::FollowedGame(std::shared_ptr<CancelSignal> cancel, std::filesystem::path dir)
    : wait_cancel(std::make_unique<platform::WaitCancel>()),
      launch_cancel(std::move(cancel)),
      install_dir(std::move(dir)) {}

FollowedGame::~FollowedGame() = default;

std::shared_ptr<FollowedGame> FollowedGames::add(std::shared_ptr<CancelSignal> launch_cancel,
                                                 const std::filesystem::path& install_dir) {
  auto game = std::make_shared<FollowedGame>(std::move(launch_cancel), install_dir);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(games_, [](const auto& weak) { return weak.expired(); });
    games_.push_back(game);
  }
  if (exiting_) let_go_of_all();
  return game;
}

void FollowedGames::let_go_of_all() {
  {
    // Waits for a launch step under way (a file write, a process start), never for more.
    std::lock_guard gate(gate_);
    exiting_ = true;
  }
  std::vector<std::shared_ptr<FollowedGame>> games;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : games_) {
      if (auto game = weak.lock()) games.push_back(std::move(game));
    }
  }
  for (const auto& game : games) {
    game->let_go = true;
    game->wait_cancel->fire();
    // Presence ends with the launch's signal; the token file must not outlive the launcher.
    if (game->launch_cancel) game->launch_cancel->set();
    std::error_code ignored;
    std::filesystem::remove(game->install_dir / kAutologinFile, ignored);
  }
}

std::shared_ptr<FollowedGame> follow_game(const std::shared_ptr<FollowedGames>& games,
                                          std::shared_ptr<CancelSignal> launch_cancel,
                                          const std::filesystem::path& install_dir) {
  if (games) return games->add(std::move(launch_cancel), install_dir);
  return std::make_shared<FollowedGame>(std::move(launch_cancel), install_dir);
}

namespace {

constexpr std::size_t kLogMarkTail = 256;

// The bytes of `path` in [offset, offset + count); nothing when they cannot all be read.
std::optional<std::string> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                      std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, bytes.data() + done, count - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done < count) return std::nullopt;
  return bytes;
}

}  // namespace

LogMark mark_game_log(const std::filesystem::path& install_dir) {
  const auto path = install_dir / "python.log";
  LogMark mark;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return mark;
  mark.existed = true;
  mark.device = static_cast<std::uint64_t>(info.st_dev);
  mark.inode = static_cast<std::uint64_t>(info.st_ino);
  mark.size = static_cast<std::uint64_t>(info.st_size);
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(mark.size, kLogMarkTail));
  mark.tail = read_range(path, mark.size - tail, tail).value_or(std::string());
  return mark;
}

std::optional<std::string> run_session_key(const std::filesystem::path& install_dir,
                                           const LogMark& mark) {
  const auto path = install_dir / "python.log";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Appended to: only what came after the mark is this run's. Replaced, cut or rewritten: the
  // whole log is.
  std::uint64_t from = 0;
  if (mark.existed && static_cast<std::uint64_t>(info.st_dev) == mark.device &&
      static_cast<std::uint64_t>(info.st_ino) == mark.inode && size >= mark.size &&
      read_range(path, mark.size - mark.tail.size(), mark.tail.size()) == mark.tail) {
    if (size == mark.size) return std::nullopt;
    from = mark.size;
  }
  auto text = read_game_log(install_dir, from);
  if (!text) return std::nullopt;
  const auto sessions = parse_game_log(*text);
  if (sessions.empty()) return std::nullopt;
  return sessions.back().started_raw;
}

std::string exit_log_line(const std::expected<std::int32_t, std::string>& outcome,
                          std::uint64_t run_seconds) {
  const std::string form = outcome ? fmt::format("Ok(Some({}))", *outcome)
                                   : fmt::format("Err({})", common::debug_quoted(outcome.error()));
  return fmt::format("game exited: {} after {}s", form, run_seconds);
}

std::uint64_t stored_seconds(const std::optional<common::Json>& value) {
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return 0;
}

void spawn_exit_watch(ExitWatch watch) {
  // Held through a pointer: g++ 12 destroys a coroutine's class-type argument twice when it
  // was moved in.
  auto owned = std::make_shared<ExitWatch>(std::move(watch));
  runtime::spawn("game_exit_watch", [owned]() { return run_exit_watch(owned); });
}

void spawn_game_log_check(shell::AppHandle app, std::chrono::milliseconds delay,
                          std::optional<ExitFacts> facts) {
  if (facts) {
    if (auto held = held_exit_facts(app)) held->keep(*facts);
  }
  runtime::spawn("game_log_check", [weak = std::weak_ptr<shell::AppCore>(app.core()), delay, facts]() {
    return game_log_check(weak, delay, facts);
  });
}

}  // namespace krvn::game
