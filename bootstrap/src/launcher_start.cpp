#include "launcher_start.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "log.hpp"
#include "update/install.hpp"
#include "update/messages.hpp"
#include "update/names.hpp"

extern char** environ;

namespace krvn::bootstrap {
namespace {

namespace fs = std::filesystem;

// A file-system entry that is not a folder, links followed.
bool is_startable_entry(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// posix_spawn's error, 0 when the launcher runs.
int spawn(const fs::path& program_dir, const fs::path& launcher,
          const std::vector<std::string>& launcher_args) {
  std::vector<std::string> argv_text;
  argv_text.reserve(launcher_args.size() + 1);
  argv_text.push_back(launcher.string());
  argv_text.insert(argv_text.end(), launcher_args.begin(), launcher_args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, program_dir.c_str());
  // The window may close while a download is under way, and curl does not mark its sockets
  // close-on-exec: the launcher gets the standard streams and nothing else of ours.
  if (const int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3); err != 0) {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  // The launcher starts with a clean signal state whatever the bootstrap's libraries changed.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, launcher.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

void start_launcher(const fs::path& program_dir, const std::vector<std::string>& launcher_args) {
  const fs::path launcher = update::launcher_path(program_dir);
  // A swap cut short can leave only the backup; the previous launcher beats none.
  if (update::restore_launcher_backup(program_dir)) {
    append_log(program_dir, "launcher restored from backup");
  }
  (void)update::remove_stale_backup(program_dir);
  if (!is_startable_entry(launcher)) {
    append_log(program_dir, "launcher not found: " +
                                update::escape_for_log(common::lossy_utf8(launcher.string())));
    return;
  }
  if (const int rc = spawn(program_dir, launcher, launcher_args); rc != 0) {
    append_log(program_dir, "cannot start launcher: " + common::os_error_text(rc));
  }
}

std::string outcome_line(const UpdateOutcome& outcome) {
  if (!outcome) return "update skipped: " + update::escape_for_log(outcome.error());
  return *outcome ? "update installed" : "up to date";
}

void finish(LaunchRequest request, const UpdateOutcome& outcome) {
  append_log(request.program_dir, outcome_line(outcome));
  start_launcher(request.program_dir, request.launcher_args);
}

}  // namespace krvn::bootstrap
