/*
 * Works out an application's folders from the XDG variables, with HOME as the fallback. The public
 * functions choose a variable and a fallback for app_dir, which checks the identifier and appends
 * it to the base folder. Paths are only computed, not created.
 */
#include "shell/paths.hpp"

#include <cstdlib>

namespace krvn::shell {
namespace {

// An XDG variable counts only when it holds an absolute path; otherwise HOME + fallback.
std::expected<std::filesystem::path, std::string> base_dir(const char* variable,
                                                           const char* home_relative) {
  // An empty variable fails the test for a leading slash, so it counts as unset.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / home_relative;
  }
  return std::unexpected(std::string("cannot name the folder: neither ") + variable +
                         " nor HOME is an absolute path");
}

std::expected<std::filesystem::path, std::string> app_dir(const char* variable,
                                                          const char* home_relative,
                                                          std::string_view identifier) {
  // The identifier must be a single path component: a leading slash would replace the base when
  // joined, and ".." would climb out of it.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return std::unexpected("invalid application identifier \"" + std::string(identifier) + "\"");
  }
  auto base = base_dir(variable, home_relative);
  if (!base) return base;
  return *base / identifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_data_dir(std::string_view identifier) {
  return app_dir("XDG_CONFIG_HOME", ".config", identifier);
}

std::expected<std::filesystem::path, std::string> local_data_dir(std::string_view identifier) {
  return app_dir("XDG_DATA_HOME", ".local/share", identifier);
}

std::expected<std::filesystem::path, std::string> cache_dir(std::string_view identifier) {
  return app_dir("XDG_CACHE_HOME", ".cache", identifier);
}

std::expected<std::filesystem::path, std::string> log_dir(std::string_view identifier) {
  auto local = local_data_dir(identifier);
  if (!local) return local;
  // With HOME as /home/u and no XDG variable, "app" gives /home/u/.local/share/app/logs.
  return *local / "logs";
}

}  // namespace krvn::shell
