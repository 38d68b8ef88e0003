// What the installed client has to become: the overlay selection, the effective file list, the
// files that differ, and the plan kept in the updater's record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/manifest.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "updater/handle.hpp"
#include "updater/index.hpp"

namespace krvn::updater {

struct Selection {
  api::Manifest effective;  // base files with the selected overlays applied, no overlays
  std::vector<std::string> ids;
};

// The language overlay "lang.<language>" wins its group over any default; otherwise the first
// default of each group; a group-less overlay only when its id is wanted.
Selection select_overlays(const api::Manifest& manifest, std::string_view game_language,
                          const std::vector<std::string>& wanted_optional);

// The overlays select_overlays takes, in manifest order.
std::vector<const api::Overlay*> chosen_overlays(const api::Manifest& manifest,
                                                 std::string_view game_language,
                                                 const std::vector<std::string>& wanted_optional);

// Copies of the files whose index entry, size on disk or kind differ, in the files' order.
// `size` stands in for the size of a regular file (none: not one) when given.
std::vector<api::ManifestFile> changed_files(const std::vector<api::ManifestFile>& files,
                                             const LocalIndex& index,
                                             const std::filesystem::path& install_dir,
                                             const JobHooks::FileSize& size = {});
// Its two halves: which files the index records as listed (needs the record), and the disk's
// check of those (needs no lock).
std::vector<bool> recorded_files(const std::vector<api::ManifestFile>& files,
                                 const LocalIndex& index);
std::vector<api::ManifestFile> changed_on_disk(const std::vector<api::ManifestFile>& files,
                                               const std::vector<bool>& recorded,
                                               const std::filesystem::path& install_dir,
                                               const JobHooks::FileSize& size = {});
// The hook of `updater` when it has one.
JobHooks::FileSize file_size_hook(const Updater& updater);

// Validation "manifest lists {} twice" when two paths name one file of the install folder
// (compared by the player's disk's key: "a\\b", "a//b", "A/B." and "a/b" are one), "manifest path {} is the partial
// file of {}" when one path is another's ".part" file, and "manifest path {} is the updater's
// own file" for "installed.json" and its temporary, "manifest path {} lies inside the file {}"
// when one path would be a folder of another's file. A job of such a list would let two tasks
// share one file on disk.
Result<void> check_manifest_paths(const std::vector<api::ManifestFile>& files);
// The selection with its paths checked: every road to an effective plan takes it.
Result<Selection> checked_selection(const api::Manifest& manifest, std::string_view game_language,
                                    const std::vector<std::string>& wanted_optional);
// Drops the plan in force for a refused selection: no plan, nothing pending, the state Error
// with the refusal. Under the lock.
void refuse_plan(const Updater& updater, UpdaterShared& shared, const AppError& refusal);

// The disk's key (platform/file_names.hpp) of a path's partial file; none when refused.
std::optional<std::string> partial_key(std::string_view path);

// The names a plan's files take on disk, by the disk's key: each listed file and its partial
// file. A clean-up never deletes one of them, however another index or manifest spells it.
class ListedNames {
 public:
  ListedNames() = default;
  explicit ListedNames(const std::vector<api::ManifestFile>& files);
  // The key is a listed file's or its partial file's; a missing key counts as taken.
  bool takes(const std::optional<std::string>& key) const;

 private:
  std::unordered_set<std::string> keys_;
};

// Validation "unsafe path in manifest: {}" for a path that could leave the folder.
Result<std::filesystem::path> safe_join(const std::filesystem::path& install_dir,
                                        std::string_view path);
// The partial file of a target: its whole name with ".part" appended.
std::filesystem::path part_path(const std::filesystem::path& target);

bool index_has_obsolete_entries(const LocalIndex& index,
                                const std::vector<api::ManifestFile>& files);
// Deletes installed files (and their ".part" leftovers) that `files` no longer lists and
// forgets them in the index.
void remove_obsolete_files(LocalIndex& index, const std::vector<api::ManifestFile>& files,
                           const std::filesystem::path& install_dir);
// Its two halves: the paths the index holds and `files` no longer lists (by their spelling:
// the index forgets them), and the deletion of such paths' files and ".part" leftovers but
// those `listed` takes (failures other than a missing file are logged).
std::vector<std::string> obsolete_paths(const LocalIndex& index,
                                        const std::vector<api::ManifestFile>& files);
void remove_installed_files(const std::vector<std::string>& paths, const ListedNames& listed,
                            const std::filesystem::path& install_dir);
// Deletes the ".part" files of paths that left the plan, but those `listed` takes.
void remove_stale_parts(const std::vector<std::string>& paths, const ListedNames& listed,
                        const std::filesystem::path& install_dir);
void set_index_version(LocalIndex& index, std::string version, std::vector<std::string> ids);

// Plans `manifest` into the locked record and sets the new state, all under the caller's hold;
// the switch flag.
bool plan_update(const Updater& updater, UpdaterShared& shared, api::Manifest manifest);

struct Planned {
  bool busy = false;  // a job or a game held the client: nothing was planned
  bool switch_wanted = false;
};
// The same, the lock taken only to read the record and to publish the plan: the index's read,
// the stat of every file, the deletions and the save go without it, so status answers never
// wait for them. A refused manifest is the error (and the state). `wait_for_idle` asks for the
// idle signal when the client is busy.
runtime::Task<Result<Planned>> plan_manifest(Updater updater, api::Manifest manifest,
                                             bool wait_for_idle);
// The plan would switch overlays by itself (once no game runs).
bool auto_switch_candidate(const UpdaterShared& shared);

// Fetches the manifest (unless busy) and plans it; a failed fetch becomes a state, not an error.
runtime::Task<Result<bool>> refresh_manifest(Updater updater);

std::string current_game_language(const Updater& updater);

}  // namespace krvn::updater
