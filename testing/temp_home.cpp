/*
 * Gives a test its own folder tree and points the process environment into it, then undoes both.
 * The constructor makes the folders first and changes variables only through set_env, which
 * records each old value in saved_; the destructor replays that map and deletes the tree. The
 * environment is shared by the whole process, so other threads should not be reading it meanwhile.
 * tree_snapshot is independent of this state and turns a folder into a comparable map.
 */
#include "testing/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace krvn::testing {

namespace fs = std::filesystem;

TempHome::TempHome() {
  const char* base = std::getenv("KRVN_TEST_TMP");
  std::string tmpl = std::string(base ? base : "/tmp") + "/krvn-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so root_ can be taken from tmpl only afterwards.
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
  // With an error code remove_all reports failure without throwing filesystem_error out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::set_env(const std::string& name, std::optional<std::string> value) {
  // Only the first call per name saves: setting HOME twice still restores the value from before
  // the first.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    std::error_code kind;
    // Links are tested first because is_regular_file and is_directory follow them.
    if (it->is_symlink(kind)) {
      out[rel] = "link " + fs::read_symlink(it->path(), kind).string();
    } else if (it->is_regular_file(kind)) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = it->is_directory(kind) ? "folder" : "other";
    }
  }
  return out;
}

}  // namespace krvn::testing
