/*
 * Finds the user's data, configuration, home and temporary folders and the folder of the running
 * program. The first two prefer their XDG variable and fall back to a fixed path below the home
 * folder, which comes from HOME or else from the account database. The folders are only named
 * here, neither created nor tested for existence.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace krvn::platform {

namespace fs = std::filesystem;

namespace {

// XDG base-directory rule: a variable that is unset, empty or relative is ignored.
std::optional<fs::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  // Without HOME the account database still knows the folder, as Windows always knows Profile.
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to give, hence the fixed size.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // An unknown user is no error for getpwuid_r: it returns 0 with a null result, so both are
  // tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer; the path takes its own copy before that goes away.
  return fs::path(result->pw_dir);
}

std::optional<fs::path> xdg_or_home(const char* variable, const char* below_home) {
  if (auto path = absolute_from_env(variable)) return path;
  if (auto home = home_dir()) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_app_data() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> roaming_app_data() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> profile_dir() { return home_dir(); }

fs::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // The kernel's link names the running program whatever the working directory or argv[0] says.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace krvn::platform
