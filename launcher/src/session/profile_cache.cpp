// The cached profile "user.json" of the session store. Its problems never fail a caller: the
// profile is only a convenience for offline use.
#include <system_error>

#include "common/fs.hpp"
#include "session/store.hpp"

namespace krvn::session {
namespace {

// One compact profile record.
constexpr std::uint64_t kMaxUserFileBytes = 1024 * 1024;

}  // namespace

std::optional<std::filesystem::path> SessionStore::user_file_path() const {
  auto dir = options_.data_dir();
  if (!dir) return std::nullopt;
  return *dir / options_.user_file;
}

void SessionStore::save_user_json(std::string_view json,
                                  std::optional<std::uint64_t> generation) const {
  std::lock_guard lock(user_file_mutex_);
  auto session = cached_session();
  if (!session || (generation && session->generation != *generation)) return;
  // A torn file would read as no profile at all, so it is replaced in one rename.
  if (auto path = user_file_path()) (void)common::atomic_write(*path, json, ".tmp");
}

std::optional<std::string> SessionStore::load_user_json() const {
  auto path = user_file_path();
  if (!path) return std::nullopt;
  auto bytes = common::read_file(*path, {.max_bytes = kMaxUserFileBytes, .follow_links = false});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> SessionStore::saved_login() const {
  std::optional<std::string> text = load_user_json();
  if (!text) return std::nullopt;
  const common::Json value = common::Json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  for (const char* name : {"login", "nickname"}) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

void SessionStore::remove_user_file() const {
  std::lock_guard lock(user_file_mutex_);
  if (auto path = user_file_path()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

}  // namespace krvn::session
