#include <system_error>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "session/state.hpp"
#include "logging/logging.hpp"
#include "mods/install.hpp"
#include "mods/verify.hpp"
#include "updater/handle.hpp"
#include "updater/plan.hpp"

namespace krvn::mods {

namespace fs = std::filesystem;

namespace {

using Fields = std::vector<logging::LogField>;

void kept_backup(std::string_view path, std::string_view reason) {
  KRVN_EVENT(logging::Level::Warn, kTarget,
             (Fields{{"path", common::lossy_utf8(path)}, {"reason", std::string(reason)}}),
             "mod backup kept");
}

void kept_file(std::string_view path, std::string_view reason) {
  KRVN_EVENT(logging::Level::Warn, kTarget,
             (Fields{{"path", common::lossy_utf8(path)}, {"reason", std::string(reason)}}),
             "mod file kept");
}

// Removes the emptied folders of the backup root, deepest first; anything still holding a file
// stays, so a backup that could not be restored is never deleted.
void remove_empty_tree(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it, ec);
  fs::remove(root, ec);
}

}  // namespace

runtime::Task<Result<ModList>> mod_uninstall(const AppState& state, std::string slug) {
  auto guard = co_await MODS_LOCK().lock();
  const fs::path dir = updater::updater_install_dir(*state.updater->shared);
  if (auto busy = check_mods_busy(state, dir); !busy) co_return std::unexpected(busy.error());
  InstalledState index = load_installed_mods(dir);
  if (auto it = index.mods.find(slug); it != index.mods.end()) {
    const InstalledMod entry = it->second;
    // The index lives in a user-writable folder: nothing it names outside the mod folder is
    // deleted or renamed.
    for (const InstalledFile& file : entry.files) {
      if (!is_safe_mod_path(file.path)) continue;
      auto path = updater::safe_join(dir, file.path);
      if (!path) continue;
      if (!folders_inside(dir, *path, false)) {
        kept_file(path->string(), "a folder on the way leads outside the install folder");
        continue;
      }
      std::error_code ec;
      // The mod installed files only: a folder in an entry's place is not the mod's to remove,
      // and a failure to remove it would end every later uninstall the same way.
      if (fs::symlink_status(*path, ec).type() == fs::file_type::directory) {
        kept_file(path->string(), "a folder, not the mod's file");
        continue;
      }
      ec.clear();
      if (present(*path)) fs::remove(*path, ec);
      if (ec) {
        co_return std::unexpected(
            AppError::io(common::lossy_utf8(path->string()) + ": " + common::os_error_text(ec)));
      }
      prune_empty_dirs(dir, file.path);
    }
    if (is_safe_slug(slug)) {
      const fs::path backup_root = dir / kBackupFolder / slug;
      for (const std::string& path : entry.backups) {
        if (!is_safe_mod_path(path)) {
          kept_backup(path, "unsafe path in the index");
          continue;
        }
        auto source = updater::safe_join(backup_root, path);
        auto destination = updater::safe_join(dir, path);
        if (!source || !destination) continue;
        // A backup root or a folder linked elsewhere: neither take a file from there nor put
        // the player's file there.
        if (!folders_inside(dir, *source, false)) {
          kept_backup(source->string(), "a folder on the way leads outside the install folder");
          continue;
        }
        if (!present(*source)) continue;
        if (present(*destination)) {
          kept_backup(source->string(), "the file's place is taken");
          continue;
        }
        if (auto inside = folders_inside(dir, *destination, true); !inside) {
          co_return std::unexpected(inside.error());
        }
        std::error_code ec;
        fs::rename(*source, *destination, ec);
        if (ec) kept_backup(source->string(), common::os_error_text(ec));
      }
      // Emptied folders are removed only inside: a linked root leads to someone else's.
      if (common::folders_inside(dir, backup_root)) remove_empty_tree(backup_root);
    }
    index.mods.erase(slug);
    if (auto saved = save_installed_mods(index, dir); !saved) {
      co_return std::unexpected(saved.error());
    }
  }
  KRVN_EVENT(logging::Level::Info, kTarget, (Fields{{"slug", slug}}), "mod removed");
  auto catalog = co_await fetch_mod_catalog(state);
  const std::vector<CatalogMod> mods = catalog ? catalog->mods : std::vector<CatalogMod>{};
  const std::vector<std::string> keys = state.config.mods_pubkeys;
  co_return build_mod_entries(dir, mods, index, keys, false);
}

}  // namespace krvn::mods
