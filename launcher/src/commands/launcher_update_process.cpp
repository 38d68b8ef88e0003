// The launcher's executable, the bootstrap beside it, and starting that bootstrap.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "commands/launcher_update.hpp"
#include "common/fs.hpp"
#include "common/platform.hpp"

extern char** environ;

namespace krvn::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";

struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

}  // namespace

std::optional<fs::path> launcher_executable(const LauncherUpdateSettings& settings) {
  if (!settings.executable.empty()) return settings.executable;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // Once the file has been replaced the link names the old image as "<path> (deleted)"; the
  // launcher now lives at the path itself.
  std::string text = exe.string();
  if (text.ends_with(kDeletedSuffix) && !fs::exists(exe, ec)) {
    text.resize(text.size() - kDeletedSuffix.size());
    exe = text;
  }
  return exe;
}

std::optional<fs::path> bootstrap_path(const LauncherUpdateSettings& settings) {
  const auto exe = launcher_executable(settings);
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path candidate = exe->parent_path() / common::kBootstrapExeName;
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::expected<int, std::string> start_bootstrap(const fs::path& program) {
  std::error_code ec;
  // Absolute, since the child changes into the program's folder before it starts it.
  const fs::path absolute = fs::absolute(program, ec);
  if (ec) return std::unexpected(common::os_error_text(ec));
  fs::path folder = program.parent_path();
  if (folder.empty()) folder = ".";

  SpawnActions actions;
  if (int err = posix_spawn_file_actions_addchdir_np(&actions.value, folder.c_str()); err != 0) {
    return std::unexpected(common::os_error_text(err));
  }
  // Only the standard streams go along: an inherited lock or socket of this launcher would
  // make the next launcher believe this one still runs.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3); err != 0) {
    return std::unexpected(common::os_error_text(err));
  }
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  // Its own session: the bootstrap outlives this process and whatever ends its group.
  posix_spawnattr_setflags(&attributes.value,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::string path = absolute.string();
  std::string flag = "--wait-pid";
  std::string pid = std::to_string(::getpid());
  std::vector<char*> argv = {path.data(), flag.data(), pid.data(), nullptr};
  pid_t child = -1;
  if (int err = posix_spawn(&child, path.c_str(), &actions.value, &attributes.value, argv.data(),
                            environ);
      err != 0) {
    return std::unexpected(common::os_error_text(err));
  }
  return static_cast<int>(child);
}

}  // namespace krvn::commands
