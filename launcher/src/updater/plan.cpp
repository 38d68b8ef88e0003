/*
 * Works out which files a manifest and the player's overlay choices still require, and publishes
 * the answer in the shared update record. The asynchronous path copies its inputs under the status
 * lock, examines the disk without it, then takes the lock again and publishes only if the inputs
 * still compare equal. `plan_generation` is one of those inputs and rises with each published or
 * refused plan, so a plan overtaken by another is noticed and redone. When no file is pending but
 * the record is out of line, only leftovers are deleted and the index is saved; nothing is
 * downloaded.
 */
#include "updater/plan.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "api/client_manifest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/win_path.hpp"
#include "logging/logging.hpp"
#include "platform/file_names.hpp"
#include "updater/index_saver.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kPlanTarget = "krvn_launcher_lib::updater";
using Kind = UpdateState::Kind;
// Plans made again when the record changed while the disk was read; the last one stands.
constexpr int kPlanAttempts = 3;

// The set holds views into `files`, so it must not outlive that vector or see it change.
std::unordered_set<std::string_view> path_set(const std::vector<api::ManifestFile>& files) {
  std::unordered_set<std::string_view> out;
  for (const auto& f : files) out.insert(f.path);
  return out;
}

void remove_file_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Follows links, so a link to a regular file counts as one. `*size` is meaningful only when the
// result is true: a failing size query still writes to it before returning false.
bool is_regular_file(const std::filesystem::path& path, std::uint64_t* size) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  if (size != nullptr) {
    *size = std::filesystem::file_size(path, ec);
    if (ec) return false;
  }
  return true;
}

// The path as the install folder names it: components joined by '/'; none when refused.
std::optional<std::string> folder_name(std::string_view path) {
  auto components = relative_components(path);
  if (!components) return std::nullopt;
  std::string out;
  for (const auto& c : *components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

}  // namespace

// Compares disk keys rather than spellings, so two paths that give one key are a duplicate even
// when their text differs. The first loop must finish before the second starts, because a clashing
// folder or partial name may belong to a file listed later.
Result<void> check_manifest_paths(const std::vector<api::ManifestFile>& files) {
  std::unordered_map<std::string, std::string_view> names;  // disk key -> manifest path
  names.reserve(files.size());
  for (const auto& file : files) {
    auto name = platform::file_name_key(file.path);
    if (!name) continue;  // refused by safe_join when its task starts
    if (!names.emplace(std::move(*name), file.path).second) {
      return std::unexpected(AppError::validation(
          fmt::format("manifest lists {} twice", common::lossy_utf8(file.path))));
    }
  }
  // The `.tmp` name is reserved along with the index itself. Comparing a string with an empty
  // optional gives false, so a missing key would simply match nothing.
  const auto index_name = platform::file_name_key(kIndexFileName);
  const auto index_temporary = platform::file_name_key(fmt::format("{}.tmp", kIndexFileName));
  for (const auto& [name, path] : names) {
    if (name == index_name || name == index_temporary) {
      return std::unexpected(AppError::validation(
          fmt::format("manifest path {} is the updater's own file", common::lossy_utf8(path))));
    }
    // A file's name is no folder: "a" and "a/b" cannot both be files.
    for (auto slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      // Looks up each leading part that ends before a slash: for the key `a/b/c` that is `a`, then
      // `a/b`, but not the whole name.
      auto file = names.find(name.substr(0, slash));
      if (file != names.end()) {
        return std::unexpected(AppError::validation(
            fmt::format("manifest path {} lies inside the file {}", common::lossy_utf8(path),
                        common::lossy_utf8(file->second))));
      }
    }
    // If both `x` and `x.part` were listed, downloading `x` would write into the other listed
    // file. Here `path` is `x` and `other->second` is `x.part`.
    auto partial = partial_key(path);
    auto other = partial ? names.find(*partial) : names.end();
    if (other != names.end()) {
      return std::unexpected(AppError::validation(
          fmt::format("manifest path {} is the partial file of {}",
                      common::lossy_utf8(other->second), common::lossy_utf8(path))));
    }
  }
  return {};
}

// Only the base files and the chosen overlays are checked, so a clash inside an overlay that was
// not selected does not refuse the manifest.
Result<Selection> checked_selection(const api::Manifest& manifest, std::string_view game_language,
                                    const std::vector<std::string>& wanted_optional) {
  Selection selection = select_overlays(manifest, game_language, wanted_optional);
  if (auto checked = check_manifest_paths(selection.effective.files); !checked) {
    return std::unexpected(checked.error());
  }
  return selection;
}

// The suffix is added before the key is made, so the key belongs to the complete name: components
// `a` and `b.pkg` become `a/b.pkg`, then `a/b.pkg.part`. None when the path is refused or the name
// has no key.
std::optional<std::string> partial_key(std::string_view path) {
  auto name = folder_name(path);
  if (!name) return std::nullopt;
  *name += ".part";
  return platform::file_name_key(*name);
}

// Each file contributes up to two keys, its own and that of its partial file, hence the doubled
// reserve. A path without a key adds nothing.
ListedNames::ListedNames(const std::vector<api::ManifestFile>& files) {
  keys_.reserve(files.size() * 2);
  for (const auto& file : files) {
    if (auto key = platform::file_name_key(file.path)) keys_.insert(std::move(*key));
    if (auto key = partial_key(file.path)) keys_.insert(std::move(*key));
  }
}

// True means the name must be kept; the deleting functions remove something only on false.
bool ListedNames::takes(const std::optional<std::string>& key) const {
  // A name without a key is refused by safe_join: nothing is deleted under it anyway.
  return !key || keys_.contains(*key);
}

// The result follows manifest order and points into `manifest`, which must outlive it. A group
// yields its chosen overlay, or nothing when it has neither a default nor a language match.
std::vector<const api::Overlay*> chosen_overlays(const api::Manifest& manifest,
                                                 std::string_view game_language,
                                                 const std::vector<std::string>& wanted_optional) {
  const std::string wanted_language = fmt::format("lang.{}", game_language);
  std::unordered_map<std::string, std::string> chosen;  // group -> overlay id
  for (const auto& overlay : manifest.overlays) {
    if (!overlay.group) continue;
    // An exact language match overwrites the group's choice, while a default only fills an empty
    // one, so the order of the overlays does not matter. With language `de`, a default `lang.en`
    // gives way to `lang.de` whether it comes before or after it. Among several defaults the first
    // wins.
    if (*overlay.group == "lang" && !game_language.empty() && overlay.id == wanted_language) {
      chosen[*overlay.group] = overlay.id;
    } else if (overlay.is_default) {
      chosen.try_emplace(*overlay.group, overlay.id);
    }
  }
  std::vector<const api::Overlay*> selected;
  for (const auto& overlay : manifest.overlays) {
    bool take = false;
    if (!overlay.group) {
      // Ungrouped overlays are taken by id alone. Wanted ids the manifest does not have are
      // ignored, and one listed twice still selects its overlay once.
      for (const auto& id : wanted_optional) take = take || id == overlay.id;
    } else {
      auto it = chosen.find(*overlay.group);
      take = it != chosen.end() && it->second == overlay.id;
    }
    if (take) selected.push_back(&overlay);
  }
  return selected;
}

// Lays the selected overlays over the base files in manifest order, so when two overlays carry the
// same path the later one decides.
Selection select_overlays(const api::Manifest& manifest, std::string_view game_language,
                          const std::vector<std::string>& wanted_optional) {
  Selection out;
  const auto selected = chosen_overlays(manifest, game_language, wanted_optional);
  for (const auto* overlay : selected) out.ids.push_back(overlay->id);

  out.effective.version = manifest.version;
  out.effective.files = manifest.files;
  // Keyed by the manifest's own paths, which outlive the map: no copy of each path.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    // A path listed twice in the base keeps its first position here, but both entries stay in
    // `effective.files`, which lets check_manifest_paths see the duplicate.
    position.emplace(manifest.files[i].path, i);
  }
  for (const auto* overlay : selected) {
    for (const auto& file : overlay->files) {
      // The value offered is the index the file gets if it is appended. With three base files, a
      // new path gets 3 and is pushed there; a path already at 1 keeps that place and its whole
      // entry is replaced.
      auto [it, fresh] = position.try_emplace(file.path, out.effective.files.size());
      if (fresh) {
        out.effective.files.push_back(file);
      } else {
        out.effective.files[it->second] = file;
      }
    }
  }
  // Summed only now, since overlays both add files and replace entries with others of a different
  // size.
  out.effective.total_size = api::sum_sizes(out.effective.files);
  return out;
}

std::vector<bool> recorded_files(const std::vector<api::ManifestFile>& files,
                                 const LocalIndex& index) {
  std::vector<bool> out(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) out[i] = index_matches(index.files, files[i]);
  return out;
}

// `recorded` must be parallel to `files`, as recorded_files returns it. A file the index does not
// vouch for is changed without a look at the disk; for the others only presence and size are
// compared, and no content is read.
std::vector<api::ManifestFile> changed_on_disk(const std::vector<api::ManifestFile>& files,
                                               const std::vector<bool>& recorded,
                                               const std::filesystem::path& install_dir,
                                               const JobHooks::FileSize& size) {
  std::vector<api::ManifestFile> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    bool changed = !recorded[i];
    if (!changed) {
      auto target = safe_join(install_dir, file.path);
      std::uint64_t found = 0;
      // An unusable path counts as changed, so it stays in the plan and is refused when its task
      // starts instead of passing as up to date.
      if (!target) {
        changed = true;
      } else if (size) {
        // A supplied hook replaces the disk query entirely; no answer from it means changed.
        auto given = size(*target);
        changed = !given || *given != file.size;
      } else {
        changed = !is_regular_file(*target, &found) || found != file.size;
      }
    }
    if (changed) out.push_back(file);
  }
  return out;
}

std::vector<api::ManifestFile> changed_files(const std::vector<api::ManifestFile>& files,
                                             const LocalIndex& index,
                                             const std::filesystem::path& install_dir,
                                             const JobHooks::FileSize& size) {
  return changed_on_disk(files, recorded_files(files, index), install_dir, size);
}

// Without hooks the returned function is empty, which changed_on_disk takes as the sign to query
// the disk itself.
JobHooks::FileSize file_size_hook(const Updater& updater) {
  return updater.hooks ? updater.hooks->file_size : JobHooks::FileSize();
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& install_dir,
                                        std::string_view path) {
  // A name the player's disk cannot hold as a file (a device, only dots) is refused too.
  auto joined = join_relative(install_dir, path);
  if (!joined || !platform::file_name_key(path)) {
    return std::unexpected(
        AppError::validation(fmt::format("unsafe path in manifest: {}", common::lossy_utf8(path))));
  }
  return std::move(*joined);
}

// Appends to the full name instead of replacing the extension: `a.pkg` gives `a.pkg.part`, so
// `a.pkg` and `a.txt` do not share a partial file.
std::filesystem::path part_path(const std::filesystem::path& target) {
  std::filesystem::path out = target;
  out += ".part";
  return out;
}

bool index_has_obsolete_entries(const LocalIndex& index,
                                const std::vector<api::ManifestFile>& files) {
  const auto listed = path_set(files);
  for (const auto& [path, file] : index.files) {
    if (!listed.contains(path)) return true;
  }
  return false;
}

// Compares exact spellings, so an index entry that merely spells a listed file differently is
// returned too. ListedNames is what keeps that file from being deleted later.
std::vector<std::string> obsolete_paths(const LocalIndex& index,
                                        const std::vector<api::ManifestFile>& files) {
  const auto listed = path_set(files);
  std::vector<std::string> obsolete;
  for (const auto& [path, file] : index.files) {
    if (!listed.contains(path)) obsolete.push_back(path);
  }
  return obsolete;
}

// Best effort: a path that is refused or cannot be deleted is passed over and the rest go on. The
// caller gets no report of failures.
void remove_installed_files(const std::vector<std::string>& paths, const ListedNames& listed,
                            const std::filesystem::path& install_dir) {
  for (const auto& path : paths) {
    auto target = safe_join(install_dir, path);
    if (!target) continue;
    // A folder on the way linked elsewhere holds someone else's file of that name.
    if (auto inside = common::folders_inside(install_dir, target->parent_path()); !inside) {
      KRVN_WARN(kPlanTarget, "could not remove obsolete {}: {}",
                common::lossy_utf8(target->string()), inside.error());
      continue;
    }
    // Another spelling of a listed file, or of its partial file, is that file: it stays.
    if (!listed.takes(platform::file_name_key(path))) {
      std::error_code ec;
      std::filesystem::remove(*target, ec);
      // A file that is already gone is as good as deleted and earns no warning.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        KRVN_WARN(kPlanTarget, "could not remove obsolete {}: {}",
                  common::lossy_utf8(target->string()), common::os_error_text(ec));
      }
    }
    // The partial file is judged by its own key, separately from the file. If `a` is obsolete but
    // a file `a.part` is listed, `a` goes and `a.part` stays.
    if (!listed.takes(partial_key(path))) remove_file_quietly(part_path(*target));
  }
}

// The entries leave the index whether or not their files could be deleted. Only the index in
// memory changes; saving it is up to the caller.
void remove_obsolete_files(LocalIndex& index, const std::vector<api::ManifestFile>& files,
                           const std::filesystem::path& install_dir) {
  const auto obsolete = obsolete_paths(index, files);
  if (!obsolete.empty()) remove_installed_files(obsolete, ListedNames(files), install_dir);
  for (const auto& path : obsolete) index.files.erase(path);
}

// Touches only the `.part` files belonging to `paths`, not the installed files themselves, and
// passes over failures in silence.
void remove_stale_parts(const std::vector<std::string>& paths, const ListedNames& listed,
                        const std::filesystem::path& install_dir) {
  for (const auto& path : paths) {
    if (listed.takes(partial_key(path))) continue;
    auto target = safe_join(install_dir, path);
    if (target && common::folders_inside(install_dir, target->parent_path())) {
      remove_file_quietly(part_path(*target));
    }
  }
}

// Clearing `target_overlays` marks the overlay switch as complete: both publish_plan and
// auto_switch_candidate treat a non-empty value as a switch still open.
void set_index_version(LocalIndex& index, std::string version, std::vector<std::string> ids) {
  index.version = std::move(version);
  index.overlays = std::move(ids);
  index.target_overlays.clear();
}

namespace {

// What a plan reads from the record; taken under the lock, so the disk work can go without it.
struct PlanInputs {
  std::filesystem::path install_dir;
  std::string game_language;
  std::vector<std::string> optional_overlays;
  // A choice held back while a game runs. No value means nothing is waiting, which differs from an
  // empty list: that is a waiting choice of no overlays.
  std::optional<std::vector<std::string>> deferred_overlays;
  // Reveals a plan published or refused in between even when all the settings still compare equal.
  std::uint64_t generation = 0;
  // Compares all members, so an input added here is automatically part of the staleness test in
  // plan_manifest.
  bool operator==(const PlanInputs&) const = default;
};

// Values are matched to the members by position, so their order must follow PlanInputs.
PlanInputs plan_inputs(const UpdaterShared& shared) {
  return {shared.install_dir, shared.game_language, shared.optional_overlays,
          shared.deferred_overlays, shared.plan_generation};
}

// The plan as the disk gave it: the refusal or the selection, the index and what differs.
struct PlanWork {
  api::Manifest manifest;
  // Only notes that the deferred choice was used; publish_plan makes the change in the shared
  // record, because no lock is held here.
  bool apply_deferred = false;
  std::optional<AppError> refusal;
  Selection selection;
  LocalIndex index;
  std::vector<api::ManifestFile> pending;
};

// The stat of every file and the index's read: no lock is held.
PlanWork plan_on_disk(const Updater& updater, const PlanInputs& inputs, api::Manifest manifest) {
  PlanWork out;
  out.manifest = std::move(manifest);
  const std::vector<std::string>* optional = &inputs.optional_overlays;
  // The deferred choice is planned only when no game is found running from this folder; otherwise
  // the current one stays in force and the deferred one keeps waiting.
  if (inputs.deferred_overlays && running_game(updater, inputs.install_dir).empty()) {
    out.apply_deferred = true;
    optional = &*inputs.deferred_overlays;
  }
  auto selection = checked_selection(out.manifest, inputs.game_language, *optional);
  if (!selection) {
    // Index and pending list stay empty on this path, so publish_plan has to test `refusal` before
    // it uses them.
    out.refusal = selection.error();
    return out;
  }
  out.selection = std::move(*selection);
  out.index = load_index(inputs.install_dir);
  out.pending = changed_files(out.selection.effective.files, out.index, inputs.install_dir,
                              file_size_hook(updater));
  return out;
}

// What a published plan leaves to do: obsolete files to delete before the index is saved, and
// whether an automatic switch may start once no game runs.
struct Published {
  std::optional<AppError> refusal;
  std::optional<std::vector<std::string>> obsolete;  // set: save the index after deleting these
  ListedNames listed;  // what the deletions keep
  bool switch_candidate = false;
};

// Needs exclusive access to `shared`, and a record still equal to the inputs `work` was made from.
Published publish_plan(const Updater& updater, UpdaterShared& shared, PlanWork work) {
  Published out;
  if (work.apply_deferred) {
    // Dereferencing is sound because the inputs had a deferred value and the record has not
    // changed since. This comes before the refusal test, so a deferred choice is adopted even when
    // its plan is then refused.
    shared.optional_overlays = std::move(*shared.deferred_overlays);
    shared.deferred_overlays.reset();
    KRVN_INFO(kPlanTarget, "optional overlays: applying deferred {}",
              list_form(shared.optional_overlays));
  }
  if (work.refusal) {
    refuse_plan(updater, shared, *work.refusal);
    out.refusal = std::move(work.refusal);
    return out;
  }
  Selection& selection = work.selection;
  api::Manifest& manifest = work.manifest;
  shared.index = std::move(work.index);
  shared.pending = std::move(work.pending);
  shared.sums = {};
  const std::uint64_t pending_bytes = api::sum_sizes(shared.pending);

  UpdateState next;
  if (!shared.pending.empty()) {
    // Pending files count as an update only if the index has both a version and at least one file;
    // otherwise this is a first installation.
    next = shared.index.version && !shared.index.files.empty()
               ? UpdateState::available(manifest.version)
               : UpdateState::of(Kind::NotInstalled);
  } else {
    next = UpdateState::of(Kind::Ready);
    // All files match, yet the record may still name another version or other overlays, hold an
    // unfinished switch, or list files no longer wanted. Any of these leads to a rewrite of the
    // record without a download.
    const bool in_line = shared.index.version && *shared.index.version == manifest.version &&
                         shared.index.overlays == selection.ids &&
                         shared.index.target_overlays.empty() &&
                         !index_has_obsolete_entries(shared.index, selection.effective.files);
    if (!in_line) {
      out.obsolete = obsolete_paths(shared.index, selection.effective.files);
      for (const auto& path : *out.obsolete) shared.index.files.erase(path);
      // Must be built before `selection.effective` is moved into the shared record below. With
      // nothing to delete, the empty set is never consulted.
      if (!out.obsolete->empty()) out.listed = ListedNames(selection.effective.files);
      set_index_version(shared.index, manifest.version, selection.ids);
    }
  }

  KRVN_INFO(kPlanTarget, "check_update: remote {} {} local {} {}, {} files / {} bytes pending",
            manifest.version, list_form(selection.ids),
            shared.index.version ? fmt::format("Some({})", common::debug_quoted(*shared.index.version))
                                 : std::string("None"),
            list_form(shared.index.overlays), shared.pending.size(), pending_bytes);

  // From here on `manifest` and `selection` are moved from, so the state, the obsolete list and
  // the log line above had to be made first.
  shared.manifest = std::move(manifest);
  shared.effective = std::move(selection.effective);
  shared.selected_overlays = std::move(selection.ids);
  shared.last_plan = std::chrono::steady_clock::now();
  ++shared.plan_generation;

  // A new plan does not end a pause while files remain. Once nothing is pending there is nothing
  // left to resume, and the state computed above applies.
  if (shared.state.kind == Kind::Paused && !shared.pending.empty()) {
    set_update_state(updater, shared, UpdateState::of(Kind::Paused));
  } else {
    set_update_state(updater, shared, std::move(next));
  }
  // Asked last because it reads the effective manifest, selection, pending list and state that
  // were just set.
  out.switch_candidate = auto_switch_candidate(shared);
  return out;
}

void log_failed_save(const Result<void>& saved) {
  if (!saved) KRVN_WARN(kPlanTarget, "cannot save installed.json: {}", saved.error().display());
}

}  // namespace

// Dropping `effective` also makes auto_switch_candidate answer false. The raised generation makes
// plans begun on the earlier record stale.
void refuse_plan(const Updater& updater, UpdaterShared& shared, const AppError& refusal) {
  // Nothing of this selection is planned: a job must never start on it.
  const std::string text = refusal.display();
  KRVN_WARN(kPlanTarget, "check_update failed: {}", text);
  shared.effective.reset();
  shared.pending.clear();
  shared.sums = {};
  ++shared.plan_generation;
  set_update_state(updater, shared, UpdateState::error(text));
}

// The synchronous form: it reads the disk, deletes and saves in the caller's thread, with no
// staleness test, so `shared` must not change meanwhile. A refused plan returns false, and a
// running game is searched for only when a switch is possible.
bool plan_update(const Updater& updater, UpdaterShared& shared, api::Manifest manifest) {
  auto published = publish_plan(updater, shared,
                                plan_on_disk(updater, plan_inputs(shared), std::move(manifest)));
  if (published.obsolete) {
    remove_installed_files(*published.obsolete, published.listed, shared.install_dir);
    log_failed_save(save_index(shared.index, shared.install_dir));
  }
  return published.switch_candidate && running_game(updater, shared.install_dir).empty();
}

// Reports `busy` instead of planning while a job is active, both before and after the disk work.
// The lock is held only in the two inner blocks and is released before each `co_await`.
runtime::Task<Result<Planned>> plan_manifest(Updater updater, api::Manifest manifest,
                                             bool wait_for_idle) {
  // A plan made while the record changed under it (a job, another plan, a new setting) is
  // made again from the new record.
  for (int attempt = 0;; ++attempt) {
    PlanInputs inputs;
    {
      auto guard = lock_update_status(*updater.shared);
      if (!guard) co_return std::unexpected(guard.error());
      if ((*guard)->state.busy()) {
        // Set under the same lock as the busy test, so the job cannot finish unnoticed between the
        // two.
        if (wait_for_idle) (*guard)->idle_waiter = true;
        co_return Planned{.busy = true};
      }
      inputs = plan_inputs(**guard);
    }
    // The manifest is copied while another attempt may follow and moved on the last: with three
    // attempts, 0 and 1 copy and 2 moves.
    api::Manifest given = attempt + 1 < kPlanAttempts ? manifest : std::move(manifest);
    // The lambda refers to locals of this coroutine, so the task must be awaited before they go
    // out of scope at the end of the pass.
    auto on_disk = runtime::run_blocking(
        [&updater, &inputs, &given] { return plan_on_disk(updater, inputs, std::move(given)); });
    PlanWork work = co_await std::move(on_disk);
    Published published;
    std::filesystem::path install_dir;
    {
      auto guard = lock_update_status(*updater.shared);
      if (!guard) co_return std::unexpected(guard.error());
      UpdaterShared& shared = **guard;
      // Tested again because a job may have started while the disk was read.
      if (shared.state.busy()) {
        if (wait_for_idle) shared.idle_waiter = true;
        co_return Planned{.busy = true};
      }
      // This comparison and the publishing below share one lock, so nothing can slip in between
      // them. `continue` leaves the block and thereby releases the lock before the next pass.
      if (!(plan_inputs(shared) == inputs)) {
        if (attempt + 1 < kPlanAttempts) continue;
        // Another plan or setting won each time; this one would undo it.
        KRVN_INFO(kPlanTarget, "check_update: the client changed while it was planned");
        co_return Planned{};
      }
      published = publish_plan(updater, shared, std::move(work));
      // Copied because the deletions and the game search below run without the lock.
      install_dir = shared.install_dir;
    }
    if (published.refusal) co_return std::unexpected(std::move(*published.refusal));
    Planned out;
    if (published.obsolete) {
      auto saving = runtime::run_blocking([&updater, &published, &install_dir] {
        return save_shared_index(*updater.shared, install_dir,
                                 [&] {
                                   remove_installed_files(*published.obsolete, published.listed,
                                                          install_dir);
                                 });
      });
      // A failed save is only logged; the published plan stands and the call still succeeds.
      log_failed_save(co_await std::move(saving));
    }
    if (published.switch_candidate) {
      auto search = runtime::run_blocking(
          [&updater, &install_dir] { return running_game(updater, install_dir); });
      out.switch_wanted = (co_await std::move(search)).empty();
    }
    co_return out;
  }
}

// True for a change of overlays within the installed version, not for an update. Index and
// manifest both at version 5, recorded `lang.en`, selected `lang.de` and files pending gives true;
// a manifest at version 6 gives false.
bool auto_switch_candidate(const UpdaterShared& shared) {
  if (!shared.effective) return false;
  if (!shared.index.version || *shared.index.version != shared.effective->version) return false;
  const bool matches_selection = shared.index.overlays == shared.selected_overlays &&
                                 shared.index.target_overlays.empty();
  if (matches_selection) return false;
  if (shared.pending.empty()) return false;
  const Kind kind = shared.state.kind;
  // Other states answer no, Paused among them, so a paused download is not restarted by a switch.
  return kind == Kind::UpdateAvailable || kind == Kind::Ready || kind == Kind::Error;
}

// Yields true only when the new plan wants an automatic switch. A busy updater yields false, and a
// failed fetch does too once the state has been settled from what is known locally.
runtime::Task<Result<bool>> refresh_manifest(Updater updater) {
  std::filesystem::path install_dir;
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    if ((*guard)->state.busy()) co_return false;
    install_dir = (*guard)->install_dir;
  }
  auto fetched = co_await api::api_manifest(updater.api);
  if (fetched) {
    auto planned = co_await plan_manifest(updater, std::move(*fetched), false);
    if (!planned) co_return std::unexpected(planned.error());
    co_return planned->switch_wanted;
  }

  // The fetch failed, so look for an installed game; either name is enough. This disk access is
  // done before the lock is taken.
  auto looking = runtime::run_blocking([&install_dir] {
    bool exe = false;
    for (std::string_view name : {"Korvane.exe", "WorldOfTanks.exe"}) {
      exe = exe || is_regular_file(install_dir / name, nullptr);
    }
    return exe;
  });
  const bool exe = co_await std::move(looking);
  auto guard = lock_update_status(*updater.shared);
  if (!guard) co_return std::unexpected(guard.error());
  UpdaterShared& shared = **guard;
  if (shared.state.busy()) co_return false;
  const std::string text = fetched.error().display();
  KRVN_WARN(kPlanTarget, "check_update failed: {}", text);
  // A plan in force stays: a paused download is still paused, a known update still known.
  if (shared.effective && !shared.pending.empty()) {
    if (shared.state.kind != Kind::Paused) set_update_state(updater, shared, resting_state(shared));
    co_return false;
  }
  // Without a manifest, an installed game still counts as ready if the index has a version. The
  // folder is compared because it may have changed since the search, which would then describe
  // another one.
  set_update_state(updater, shared,
                   exe && shared.index.version && shared.install_dir == install_dir
                       ? UpdateState::of(Kind::Ready)
                       : UpdateState::error(text));
  co_return false;
}

// Returns a copy made under the lock. A failed lock gives an empty string, which chosen_overlays
// treats as no language preference.
std::string current_game_language(const Updater& updater) {
  auto guard = lock_update_status(*updater.shared);
  if (!guard) return {};
  return (*guard)->game_language;
}

}  // namespace krvn::updater
