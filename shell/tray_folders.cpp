/*
 * Finds where the per-process tray folders live and sweeps out those whose owner is gone. The pid
 * in a folder's name is what ties it to a process: the sweep parses it, asks the kernel about that
 * pid, and deletes the tree when the pid is dead and the entry is a real folder of this user. No
 * state is kept between calls, and filesystem errors end the sweep or skip an entry.
 */
#include "shell/tray_folders.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace krvn::shell {
namespace {

constexpr std::string_view kPrefix = "krvn-tray-";

// The pid in "krvn-tray-<pid>-<suffix>".
std::optional<pid_t> folder_pid(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const std::size_t dash = name.find('-');
  // "42-ab" has its dash at 2 and passes; "-ab" and "42-" lack a pid or a suffix.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // Parsing must stop exactly at the dash, so "42x-ab" is refused. Zero is refused too, because
  // kill() would take it as the caller's whole process group.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only checks the target. EPERM means the process exists under
// another user, so just ESRCH counts as gone.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::filesystem::path tray_folder_base() {
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
  }
  return "/tmp";
}

void remove_stale_tray_folders(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto pid = folder_pid(it->path().filename().string());
    if (!pid || *pid == ::getpid() || process_exists(*pid)) continue;
    struct stat st {};
    // lstat: a link of that name is not our folder, whatever it points at.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace krvn::shell
