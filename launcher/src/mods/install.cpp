/*
 * Brings one catalog mod into the game folder, changing the player's files as late as possible.
 * mod_install takes the mods lock, refuses while the game or an update is busy, verifies the mod
 * and hands it to install_mod_version. That downloads the needed files under staging names, moves
 * displaced files into the mod's backup folder, saves the index, and only then swaps the new files
 * in and removes those the new version dropped. A failure up to the save puts moved files back and
 * drops the staging files; after it, replaced targets stay replaced.
 */
#include "mods/install.hpp"

#include <chrono>
#include <system_error>

#include "api/client.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "session/state.hpp"
#include "logging/logging.hpp"
#include "mods/download.hpp"
#include "mods/verify.hpp"
#include "platform/file_names.hpp"
#include "updater/handle.hpp"
#include "updater/index.hpp"
#include "updater/plan.hpp"

namespace krvn::mods {

namespace fs = std::filesystem;

std::string path_key(std::string_view path) {
  // A path without a key never verified; its text keeps it apart from every other.
  auto key = platform::file_name_key(path);
  return key ? std::move(*key) : std::string(path);
}

// Paths with one key fall together into one entry, so the set answers membership and not how many
// files there are.
std::set<std::string> path_key_set(const std::vector<CatalogFile>& files) {
  std::set<std::string> out;
  for (const CatalogFile& file : files) out.insert(path_key(file.path));
  return out;
}

std::set<std::string> client_path_keys(const updater::LocalIndex& client) {
  std::set<std::string> out;
  for (const auto& [path, file] : client.files) out.insert(path_key(path));
  return out;
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
  // The size cap is lifted and the whole file is held in memory while it is hashed. Links are
  // followed here, unlike in present(), so a link to the right bytes counts as a match.
  auto bytes = common::read_file(path, {.max_bytes = UINT64_MAX, .follow_links = true});
  if (!bytes) return std::nullopt;
  common::Sha256 digest;
  digest.update(*bytes);
  return digest.finish_hex();
}

std::vector<InstalledFile> installed_files_from_catalog(const std::vector<CatalogFile>& files) {
  std::vector<InstalledFile> out;
  out.reserve(files.size());
  for (const CatalogFile& file : files) out.push_back({file.path, file.size, file.sha256});
  return out;
}

bool present(const fs::path& path) {
  std::error_code ec;
  // A path that cannot be examined, for instance for lack of permission, also counts as not
  // present.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Only the folders above the last name are checked. The last name may itself be a link, which
// rename and remove then treat as the link and not as the file behind it.
Result<void> folders_inside(const fs::path& install_dir, const fs::path& path, bool make) {
  auto inside = make ? common::make_folders_inside(install_dir, path.parent_path())
                     : common::folders_inside(install_dir, path.parent_path());
  if (!inside) return std::unexpected(AppError::io(inside.error()));
  return {};
}

namespace {

// Paths were verified before; a join that still refuses counts as an unverified mod.
Result<fs::path> join(const fs::path& dir, std::string_view path) {
  auto joined = updater::safe_join(dir, path);
  if (!joined) return std::unexpected(AppError::validation("mod_unverified"));
  return joined;
}

AppError io_error(const std::error_code& ec) { return AppError::io(common::os_error_text(ec)); }

// For cleanup, where an error could not change the result already decided; a file that is gone is
// no error.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A finished download waiting under its staging name, and the place it takes in the commit.
struct Staged {
  fs::path staging;
  fs::path target;
};

void drop_staged(const std::vector<Staged>& staged) {
  for (const Staged& s : staged) remove_quietly(s.staging);
}

// A displaced file: `from` is its place in the game folder, `to` its place in the backup folder.
struct Moved {
  fs::path from;
  fs::path to;
};

// Puts displaced files back where they were; what cannot go back stays in the backup and is
// logged with its path.
void undo_moves(const std::vector<Moved>& moved) {
  // The latest move is undone first, and one that fails does not stop the rest.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->to, it->from, ec);
    if (ec) {
      KRVN_WARN(kTarget, "mods: backup {} could not be put back: {}",
                common::lossy_utf8(it->to.string()), common::os_error_text(ec));
    }
  }
}

// A backup already at the place a new one would take is a file the player has no other copy
// of (an uninstall kept it when its place was taken): it is never overwritten.
Result<void> refuse_kept_backup(const fs::path& backup_root, const std::string& path) {
  auto backup = join(backup_root, path);
  if (!backup) return std::unexpected(backup.error());
  if (!present(*backup)) return {};
  KRVN_EVENT(logging::Level::Warn, kTarget,
             (std::vector<logging::LogField>{{"path", common::lossy_utf8(backup->string())}}),
             "mod backup kept: install refused");
  return std::unexpected(AppError::validation("backup_kept:" + path));
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; the bare cast would turn -1 into the largest 64-bit number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// Only reads the disk, so a refusal here leaves nothing to undo. The paths come back in catalog
// order, and the first file with a conflict decides the error.
Result<std::vector<std::string>> plan_install(const fs::path& install_dir, const CatalogMod& mod,
                                              const InstalledState& index,
                                              const std::set<std::string>& client_paths) {
  std::set<std::string> prior;
  // Files the installed version of this mod already owns. They are not the player's, so an update
  // replaces them without a backup.
  if (auto it = index.mods.find(mod.slug); it != index.mods.end()) {
    for (const InstalledFile& file : it->second.files) prior.insert(path_key(file.path));
  }
  // The other mods' files by key, each list once: not once per file of this mod.
  std::vector<std::pair<const InstalledMod*, std::set<std::string>>> others;
  for (const auto& [slug, other] : index.mods) {
    if (slug == mod.slug) continue;
    std::set<std::string> keys;
    for (const InstalledFile& theirs : other.files) keys.insert(path_key(theirs.path));
    others.emplace_back(&other, std::move(keys));
  }
  std::vector<std::string> backups;
  for (const CatalogFile& file : mod.version.files) {
    const std::string key = path_key(file.path);
    // Tested before the other mods, so a path claimed by both is reported as the client's.
    if (client_paths.contains(key)) {
      return std::unexpected(AppError::validation("conflict_client:" + file.path));
    }
    for (const auto& [other, keys] : others) {
      if (keys.contains(key)) {
        return std::unexpected(AppError::validation("conflict_mod:" + other->name));
      }
    }
    if (prior.contains(key)) continue;
    auto target = join(install_dir, file.path);
    if (!target) return std::unexpected(target.error());
    if (!present(*target)) continue;
    const auto digest = file_sha256_hex(*target);
    // A file that already has the promised bytes stays where it is. One that cannot be read has no
    // digest and is moved aside, as its content is unknown.
    if (!digest || *digest != file.sha256) backups.push_back(file.path);
  }
  // Asked for the whole plan before anything is downloaded, so a kept backup is reported without a
  // wait.
  for (const std::string& path : backups) {
    if (auto refused = refuse_kept_backup(install_dir / kBackupFolder / mod.slug, path); !refused) {
      return std::unexpected(refused.error());
    }
  }
  return backups;
}

// `index` is both input and output: it changes only after the new state is on disk, so on an
// earlier failure the caller's copy still matches the file.
runtime::Task<Result<void>> install_mod_version(const ProgressSink& progress,
                                                const http::HttpClient& client,
                                                const fs::path& install_dir, const CatalogMod& mod,
                                                InstalledState& index,
                                                const std::set<std::string>& client_paths) {
  auto plan = plan_install(install_dir, mod, index, client_paths);
  if (!plan) co_return std::unexpected(plan.error());
  const std::vector<CatalogFile>& files = mod.version.files;
  const std::uint64_t total = total_size(files);
  std::uint64_t done = 0;
  const auto add = [&done](std::uint64_t size) {
    // Stops at the maximum instead of wrapping: with `done` 5 below UINT64_MAX and a size of 10,
    // 10 > 5 holds and `done` becomes UINT64_MAX.
    done = size > UINT64_MAX - done ? UINT64_MAX : done + size;
  };
  std::vector<Staged> staged;
  for (const CatalogFile& file : files) {
    auto target = join(install_dir, file.path);
    if (!target) {
      drop_staged(staged);
      co_return std::unexpected(target.error());
    }
    // A repair thus fetches only what is missing or changed. The skipped size counts but is not
    // reported: with sizes 100, 50 and 30 and the second already in place, the sink sees 100 and
    // then 180.
    if (present(*target) && file_sha256_hex(*target) == file.sha256) {
      add(file.size);
      continue;
    }
    const fs::path staging = staging_path(*target);
    // The staging file lies beside its target, so the folders must exist before the download opens
    // it. Sharing a folder also lets the commit be a plain rename.
    if (auto inside = folders_inside(install_dir, *target, true); !inside) {
      drop_staged(staged);
      co_return std::unexpected(inside.error());
    }
    auto fetched = co_await download_mod_file(client, file, *target, staging);
    if (!fetched) {
      // The failed download has removed its own staging file; this clears those of the files
      // before it.
      drop_staged(staged);
      co_return std::unexpected(fetched.error());
    }
    staged.push_back({staging, *target});
    add(file.size);
    if (progress) progress({mod.slug, done, total});
  }

  // Displaced files go aside first; a move that fails undoes the earlier ones, so no user file
  // is left where the next step would overwrite it.
  const InstalledMod* prior = nullptr;
  // `prior` points into `index` and is dead once `index` is reassigned below, so the file list
  // needed after that is copied first.
  if (auto it = index.mods.find(mod.slug); it != index.mods.end()) prior = &it->second;
  // Starts from the backups of earlier installs; without them an update would forget files that
  // are still in the backup folder.
  std::vector<std::string> backups = prior != nullptr ? prior->backups : std::vector<std::string>{};
  const fs::path backup_root = install_dir / kBackupFolder / mod.slug;
  std::vector<Moved> moved;
  for (const std::string& path : *plan) {
    // Asked again although the plan did so, because the downloads took time and a rename would
    // silently replace a file that has appeared there since.
    if (auto refused = refuse_kept_backup(backup_root, path); !refused) {
      undo_moves(moved);
      drop_staged(staged);
      co_return std::unexpected(refused.error());
    }
    auto from = join(install_dir, path);
    auto to = join(backup_root, path);
    std::error_code ec;
    Result<void> inside;
    if (from && to) {
      // The source folders are only checked, while the backup's are made as needed. Each step runs
      // only if the one before it succeeded, so the error chosen below belongs to the first that
      // failed.
      inside = folders_inside(install_dir, *from, false);
      if (inside) inside = folders_inside(install_dir, *to, true);
      if (inside) fs::rename(*from, *to, ec);
    }
    if (!from || !to || !inside || ec) {
      undo_moves(moved);
      drop_staged(staged);
      co_return std::unexpected(!from   ? from.error()
                                : !to   ? to.error()
                                : !inside ? inside.error()
                                          : io_error(ec));
    }
    // Recorded only once the rename has succeeded, so undo_moves handles moves that really took
    // place.
    moved.push_back({*from, *to});
    backups.push_back(path);
  }

  // The index names the new backups before any target changes, so an interrupted commit is
  // still undone by an uninstall.
  const std::vector<InstalledFile> prior_files =
      prior != nullptr ? prior->files : std::vector<InstalledFile>{};
  // Changes are made to a copy, which leaves `index` as it was if the save fails.
  InstalledState next = index;
  next.mods.insert_or_assign(mod.slug, InstalledMod{mod.version.version, mod.name,
                                                    installed_files_from_catalog(files), backups,
                                                    now_seconds()});
  if (auto saved = save_installed_mods(next, install_dir); !saved) {
    undo_moves(moved);
    drop_staged(staged);
    co_return std::unexpected(saved.error());
  }
  // From here on a failure no longer moves files back: the saved index already lists the backups
  // and the new files.
  index = std::move(next);

  for (std::size_t i = 0; i < staged.size(); ++i) {
    std::error_code ec;
    // Removes a link itself and not the file behind it. It also clears an empty folder, which a
    // file could not be renamed onto; a folder with content gives an error and stays.
    if (present(staged[i].target)) fs::remove(staged[i].target, ec);
    if (!ec) fs::rename(staged[i].staging, staged[i].target, ec);
    if (ec) {
      // Entries before `i` have already become targets. With 5 staged and a failure at index 2,
      // the staging files of 2, 3 and 4 are dropped and targets 0 and 1 stay.
      drop_staged(std::vector<Staged>(staged.begin() + static_cast<std::ptrdiff_t>(i), staged.end()));
      co_return std::unexpected(AppError::io(common::lossy_utf8(staged[i].target.string()) + ": " +
                                             common::os_error_text(ec)));
    }
  }

  // Compared by key, as an old path spelled differently may name the very file just installed, and
  // comparing text would delete it.
  const std::set<std::string> now_listed = path_key_set(files);
  for (const InstalledFile& old : prior_files) {
    // Old paths come from an index the user can edit, so an unsafe one is left alone and not
    // deleted.
    if (now_listed.contains(path_key(old.path)) || !is_safe_mod_path(old.path)) continue;
    auto path = join(install_dir, old.path);
    // The new version is already in place, so a leftover that cannot be reached safely is passed
    // over without failing the install.
    if (!path || !folders_inside(install_dir, *path, false)) continue;
    remove_quietly(*path);
    prune_empty_dirs(install_dir, old.path);
  }
  co_return Result<void>{};
}

// `progress` and `slug` are taken by value so that they survive the waits; `state` is a reference
// and must outlive the task.
runtime::Task<Result<ModList>> mod_install(const AppState& state, ProgressSink progress,
                                           std::string slug) {
  // Held until the coroutine ends. The busy check, the index load and its save thus form one step
  // that no other holder of the lock can interleave with.
  auto guard = co_await MODS_LOCK().lock();
  const fs::path dir = updater::updater_install_dir(*state.updater->shared);
  if (auto busy = check_mods_busy(state, dir); !busy) co_return std::unexpected(busy.error());
  auto catalog = co_await fetch_mod_catalog(state);
  if (!catalog) co_return std::unexpected(catalog.error());
  const std::vector<std::string> keys = state.config.mods_pubkeys;
  // Points into `catalog`, which therefore has to live to the end of the function.
  const CatalogMod* mod = nullptr;
  for (const CatalogMod& entry : catalog->mods) {
    if (entry.slug == slug) {
      mod = &entry;
      break;
    }
  }
  if (mod == nullptr) co_return std::unexpected(AppError::validation("mod_not_found"));
  // Comes before the index load and the download, so an unverified mod causes no write in the game
  // folder.
  if (!version_verifies(keys, *mod)) {
    KRVN_EVENT(logging::Level::Warn, kTarget,
               (std::vector<logging::LogField>{{"slug", slug}}),
               "mod refused: signature or paths do not verify");
    co_return std::unexpected(AppError::validation("mod_unverified"));
  }
  InstalledState index = load_installed_mods(dir);
  auto client = api::download_client();
  if (!client) co_return std::unexpected(client.error());
  // The client's own file list, by which plan_install refuses a mod that would replace a game
  // file.
  const std::set<std::string> client_paths = client_path_keys(updater::load_index(dir));
  auto installed = co_await install_mod_version(progress, *client, dir, *mod, index, client_paths);
  if (!installed) co_return std::unexpected(installed.error());
  KRVN_EVENT(logging::Level::Info, kTarget,
             (std::vector<logging::LogField>{{"slug", slug},
                                             {"version", mod->version.version},
                                             {"files", std::to_string(mod->version.files.size())}}),
             "mod installed");
  // `index` now holds the new version, so the list shows it without another read. The game counts
  // as not running because the busy check above would have refused otherwise.
  co_return build_mod_entries(dir, catalog->mods, index, keys, false);
}

}  // namespace krvn::mods

KRVN_RECORD_INSTANTIATE(krvn::mods::ModProgress);
