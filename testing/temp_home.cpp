#include "testing/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace krvn::testing {

namespace fs = std::filesystem;

TempHome::TempHome() {
  const char* base = std::getenv("KRVN_TEST_TMP");
  std::string tmpl = std::string(base ? base : "/tmp") + "/krvn-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "tmp");
  // Runtime files (single-instance socket, dconf, the tray icon) must not reach the user's
  // session folder; the owner-only mode is what programs expect of a runtime folder.
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  set_env("HOME", (root_ / "home").string());
  set_env("TMPDIR", (root_ / "tmp").string());
  set_env("XDG_DATA_HOME", (root_ / "home/.local/share").string());
  set_env("XDG_CONFIG_HOME", (root_ / "home/.config").string());
  set_env("XDG_CACHE_HOME", (root_ / "home/.cache").string());
  set_env("XDG_RUNTIME_DIR", (root_ / "run").string());
}

TempHome::~TempHome() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::set_env(const std::string& name, std::optional<std::string> value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace krvn::testing
