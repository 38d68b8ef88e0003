/*
 * Applies a settings record to the updater: the install folder, the download limits, the game
 * language and the optional overlays, in that order. apply_updater_settings first reads the disk
 * without the status lock, then takes the lock and hands the findings to the setters as a
 * SettingsDisk; a setter looks for itself where a finding is absent or concerns another folder.
 * The plan generation and the busy flag show whether the findings still fit the record.
 * apply_settings adds the recheck after a switch and reports the values kept after a refusal.
 */
#include "updater/settings_change.hpp"

#include <optional>

#include "logging/logging.hpp"
#include "updater/control.hpp"
#include "updater/plan.hpp"
#include "updater/status.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kSettingsUpdaterTarget = "krvn_launcher_lib::updater";
using Kind = UpdateState::Kind;
// Reads of the disk made again when the record changed meanwhile; the last one stands.
constexpr int kReadAttempts = 3;

// Paths compare by component, so a trailing separator or a "." makes no difference.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Iterating "/games/krvn/" ends with an empty component, which would make it differ from
  // "/games/krvn". The disk is not consulted, so ".." and links are compared as spelled.
  auto clean = [](const std::filesystem::path& p) {
    std::filesystem::path out;
    for (const auto& part : p) {
      if (part == "." || part.empty()) continue;
      out /= part;
    }
    return out;
  };
  return clean(a) == clean(b);
}

bool game_runs(const Updater& updater, const std::filesystem::path& dir,
               const SettingsDisk* disk) {
  // The earlier answer counts only for the very folder it was found for; otherwise the search is
  // made now.
  if (disk && disk->game && disk->game->first == dir) return disk->game->second;
  return !running_game(updater, dir).empty();
}

LocalIndex folder_index(const std::filesystem::path& folder, SettingsDisk* disk) {
  if (disk && disk->index && disk->index->first == folder) {
    // The index is moved out, so the entry is cleared and cannot be used a second time.
    LocalIndex out = std::move(disk->index->second);
    disk->index.reset();
    return out;
  }
  return load_index(folder);
}

// The refusals that leave the client as it was: the rest of the record still applies.
bool refusal_keeps_record(const AppError& error) {
  if (error.kind() != AppError::Kind::Validation) return false;
  const std::string text = error.display();
  // These texts must match the ones set_game_language and set_optional_overlays return; a changed
  // spelling there would stop apply_settings from reporting the kept values.
  return text == "game_language_busy" || text == "game_running" || text == "overlay_busy";
}

// A switch's selection with the files the index records as listed; their disk is checked
// without the lock.
struct SwitchCheck {
  Selection selection;
  std::vector<bool> recorded;
};

// Reads, without the lock, what applying the folder, language and overlays will ask of the disk.
Result<SettingsDisk> read_settings_disk(const Updater& updater,
                                        const std::filesystem::path& folder,
                                        const std::string& language,
                                        const std::vector<std::string>& overlays) {
  // Copied out under the lock, because the slow reads below run after it is released.
  std::filesystem::path dir;
  bool busy = false;
  bool switching = false;
  std::uint64_t generation = 0;
  std::vector<SwitchCheck> checks;
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) return std::unexpected(guard.error());
    const UpdaterShared& shared = **guard;
    dir = shared.install_dir;
    busy = shared.state.busy();
    switching = language != shared.game_language || overlays != shared.optional_overlays;
    generation = shared.plan_generation;
    // The selections set_game_language and set_optional_overlays would apply; a moved folder
    // has no manifest, a busy client refuses the switch.
    if (switching && !busy && shared.manifest && same_folder(folder, dir)) {
      // Each switch applies when its selection differs from the one in force before it.
      const std::vector<std::string>* in_force = &shared.selected_overlays;
      // in_force may point into an element of this vector, and a reallocation would leave it
      // dangling. At most two checks are added, so the reserved room suffices.
      checks.reserve(2);
      auto check = [&](const std::vector<std::string>& optional) {
        auto selection = select_overlays(*shared.manifest, language, optional);
        // The same ids as before mean that the setter will not apply this selection, so its files
        // need no check.
        if (selection.ids == *in_force) return;
        auto recorded = recorded_files(selection.effective.files, shared.index);
        checks.push_back({std::move(selection), std::move(recorded)});
        in_force = &checks.back().selection.ids;
      };
      // Mirrors the order of the setters: the language is applied with the old overlays, then the
      // new overlays with the new language. If both change, the second selection is compared with
      // the first, not with the one now in the record.
      if (language != shared.game_language) check(shared.optional_overlays);
      if (overlays != shared.optional_overlays) check(overlays);
    }
  }
  SettingsDisk disk;
  // Kept with the findings so that the caller can tell whether the record changed after the lock
  // was released.
  disk.switches = SettingsDisk::Switches{generation, busy, {}};
  const bool moving = !same_folder(folder, dir);
  if (moving && busy) return disk;  // refused
  if (moving) {
    // From here on the new folder is the one examined, since set_install_dir will have made it the
    // install folder by the time the setters ask about a running game.
    disk.index.emplace(folder, load_index(folder));
    dir = folder;
  }
  bool game = false;
  // Without a switch the setters return before they ask about a game, so the search is skipped.
  if (switching) {
    game = !running_game(updater, dir).empty();
    disk.game.emplace(dir, game);
  }
  const auto size = file_size_hook(updater);
  for (auto& c : checks) {
    if (game) break;  // refused
    disk.switches->pending.emplace_back(
        std::move(c.selection.ids),
        changed_on_disk(c.selection.effective.files, c.recorded, dir, size));
  }
  return disk;
}

std::optional<Selection> selection_for(const UpdaterShared& shared,
                                                const std::string& language,
                                                const std::vector<std::string>& optional) {
  // Without a manifest there is nothing to select from; the callers then compare with what the
  // index says is installed.
  if (!shared.manifest) return std::nullopt;
  return select_overlays(*shared.manifest, language, optional);
}

// The files the switch fetches: as checked without the lock when that check still stands, else
// checked here. A selection whose paths would share a file is no plan, as for a fetched one.
void apply_selection(const Updater& updater, UpdaterShared& shared,
                     Selection selection, SettingsDisk* disk) {
  if (auto paths = check_manifest_paths(selection.effective.files); !paths) {
    shared.selected_overlays = std::move(selection.ids);
    refuse_plan(updater, shared, paths.error());
    return;
  }
  std::optional<std::vector<api::ManifestFile>> checked;
  if (disk && disk->switches) {
    // The ids identify the finding: a language and an overlay change made together leave two
    // lists, and each call takes its own.
    for (auto& [ids, pending] : disk->switches->pending) {
      if (ids == selection.ids) checked = std::move(pending);
    }
  }
  // Must come before the selection is moved away below, as the fallback still reads its files.
  // That fallback looks at the disk while the lock is held, so the prepared list is preferred.
  shared.pending = checked ? std::move(*checked)
                           : changed_files(selection.effective.files, shared.index,
                                                    shared.install_dir,
                                                    file_size_hook(updater));
  shared.effective = std::move(selection.effective);
  shared.selected_overlays = std::move(selection.ids);
  // Marks findings made against the former plan as outdated; apply_updater_settings compares this
  // number before it uses them.
  ++shared.plan_generation;
  // A paused update stays paused under the new plan instead of turning into an available one.
  if (shared.state.kind == Kind::Paused) {
    set_update_state(updater, shared, UpdateState::of(Kind::Paused));
  } else {
    set_update_state(updater, shared, switch_resting_state(shared));
  }
}

}  // namespace

Result<void> set_install_dir(const Updater& updater, UpdaterShared& shared,
                             const std::filesystem::path& folder, SettingsDisk* disk) {
  // The same folder is accepted even while the client is busy, so saving other settings is not
  // refused on its account.
  if (same_folder(folder, shared.install_dir)) return {};
  if (shared.state.busy()) {
    return std::unexpected(AppError::invalid_state("cannot change install dir while busy"));
  }
  shared.install_dir = folder;
  shared.index = folder_index(folder, disk);
  // The manifest, the selection and the pending files were worked out for the old folder and must
  // not be applied to the new one. With the manifest gone, the setters that follow judge by the
  // new folder's index.
  shared.manifest.reset();
  shared.effective.reset();
  shared.selected_overlays.clear();
  shared.pending.clear();
  shared.sums = {};
  ++shared.plan_generation;
  set_update_state(
      updater, shared, UpdateState::of(shared.index.version ? Kind::Ready : Kind::NotInstalled));
  return {};
}

// Returns true when the installed files have to change for the new language, false when recording
// the code is enough. A refusal leaves the record untouched.
Result<bool> set_game_language(const Updater& updater, UpdaterShared& shared,
                               const std::string& code, SettingsDisk* disk) {
  if (code == shared.game_language) return false;
  auto selection = selection_for(shared, code, shared.optional_overlays);
  bool needed = false;
  if (selection) {
    needed = selection->ids != shared.selected_overlays;
  } else {
    auto installed = installed_game_language(shared.index);
    // An empty code stands for "en": with "en" installed, a change to "" needs no switch. If the
    // index names no language, a switch is needed.
    needed = !(installed && *installed == (code.empty() ? std::string("en") : code));
  }
  // Comes before the busy and game checks, so a change that touches no files is accepted at any
  // time.
  if (!needed) {
    KRVN_INFO(kSettingsUpdaterTarget, "game language: {} -> {}, nothing to switch",
              shared.game_language, code);
    shared.game_language = code;
    return false;
  }
  if (shared.state.busy()) return std::unexpected(AppError::validation("game_language_busy"));
  if (game_runs(updater, shared.install_dir, disk)) {
    return std::unexpected(AppError::validation("game_running"));
  }
  KRVN_INFO(kSettingsUpdaterTarget, "game language: {} -> {}", shared.game_language, code);
  shared.game_language = code;
  // Without a manifest no plan can be made here; the returned true makes apply_settings start a
  // recheck.
  if (selection) apply_selection(updater, shared, std::move(*selection), disk);
  return true;
}

// Returns true when a switch was applied or is needed. While a game runs, the wish is stored as
// deferred and the call still answers with the "game_running" refusal.
Result<bool> set_optional_overlays(const Updater& updater, UpdaterShared& shared,
                                   std::vector<std::string> wanted, SettingsDisk* disk) {
  if (wanted == shared.optional_overlays) {
    // Choosing the overlays already in force withdraws a change that was waiting for the game to
    // exit.
    if (shared.deferred_overlays) {
      shared.deferred_overlays.reset();
      KRVN_INFO(kSettingsUpdaterTarget,
                "optional overlays: deferred change cancelled, staying with {}",
                list_form(shared.optional_overlays));
    }
    return false;
  }
  auto selection = selection_for(shared, shared.game_language, wanted);
  // Without a manifest the installed overlays decide, and only if a version is installed. The
  // lists are compared element by element, so a different order counts as a change.
  const bool unchanged =
      selection
          ? selection->ids == shared.selected_overlays
          : shared.index.version && optional_overlay_ids(shared.index.overlays) == wanted;
  if (unchanged) {
    KRVN_INFO(kSettingsUpdaterTarget, "optional overlays: {} -> {}, nothing to switch",
              list_form(shared.optional_overlays), list_form(wanted));
    shared.optional_overlays = std::move(wanted);
    shared.deferred_overlays.reset();
    return false;
  }
  // Repeating a wish that is already deferred is neither a switch nor a refusal.
  if (shared.deferred_overlays && *shared.deferred_overlays == wanted) return false;
  // The game is asked about before the busy check below, so a choice made during a game is
  // deferred instead of refused as "overlay_busy".
  const bool game =
      shared.state.kind == Kind::Running || game_runs(updater, shared.install_dir, disk);
  if (!game) {
    if (shared.state.busy()) return std::unexpected(AppError::validation("overlay_busy"));
    KRVN_INFO(kSettingsUpdaterTarget, "optional overlays: {} -> {}",
              list_form(shared.optional_overlays), list_form(wanted));
    shared.optional_overlays = std::move(wanted);
    shared.deferred_overlays.reset();
    if (selection) apply_selection(updater, shared, std::move(*selection), disk);
    return true;
  }
  KRVN_INFO(kSettingsUpdaterTarget, "optional overlays: {} deferred until the game exits",
            list_form(wanted));
  shared.deferred_overlays = std::move(wanted);
  return std::unexpected(AppError::validation("game_running"));
}

Result<UpdaterSettings> apply_updater_settings(const Updater& updater,
                                               const Settings& record,
                                               std::vector<std::string> overlays) {
  UpdaterSettings out;
  const std::filesystem::path folder = record.install_dir;
  // Both start as placeholder errors that the loop replaces. The guard is declared outside the
  // loop so that the lock is still held when the settings are applied.
  Result<SettingsDisk> disk = std::unexpected(AppError::other("unread"));
  Result<SharedStatus::Guard> locked = std::unexpected(AppError::other("unlocked"));
  for (int attempt = 1;; ++attempt) {
    disk = read_settings_disk(updater, folder, record.game_language, overlays);
    if (!disk) return std::unexpected(disk.error());
    locked = lock_update_status(*updater.shared);
    if (!locked) return std::unexpected(locked.error());
    // A check made while the record changed is made again; the last time it is made here.
    const auto& read = *disk->switches;
    // Leaves with the lock held, so the findings cannot become outdated before they are used.
    if (read.generation == (*locked)->plan_generation && read.busy == (*locked)->state.busy()) break;
    if (attempt == kReadAttempts) {
      // Only the file checks are dropped, and apply_selection then makes them under the lock. The
      // index and the game answer stay, since they are matched by folder.
      disk->switches.reset();
      break;
    }
    // Replacing the guard releases the lock, which read_settings_disk takes itself on the next
    // round.
    locked = std::unexpected(AppError::other("released"));
  }
  UpdaterShared& shared = **locked;
  // The folder goes first because it replaces the index and drops the manifest that the language
  // and overlay steps compare with.
  if (auto moved = set_install_dir(updater, shared, folder, &*disk); !moved) {
    return std::unexpected(moved.error());
  }
  // Only a record whose folder was accepted changes the running downloads.
  updater.limiter->set_rate(download_limit_bytes_per_sec(record));
  shared.download_threads = record.download_threads;
  auto language = set_game_language(updater, shared, record.game_language, &*disk);
  if (!language) {
    // The overlays are not tried after a refused language, but the folder, rate and thread count
    // set above remain applied.
    out.refusal = language.error();
    return out;
  }
  out.switched = *language;
  auto switched = set_optional_overlays(updater, shared, std::move(overlays), &*disk);
  if (!switched) {
    // The language may have switched already, so a refusal and switched = true can be returned
    // together.
    out.refusal = switched.error();
  } else {
    out.switched = out.switched || *switched;
  }
  return out;
}

Result<SettingsApplied> apply_settings(const Updater& updater, const Settings& record,
                                       std::vector<std::string> overlays) {
  auto applied = apply_updater_settings(updater, record, std::move(overlays));
  if (!applied) return std::unexpected(applied.error());
  SettingsApplied out;
  out.refusal = std::move(applied->refusal);
  // Runs even beside a refusal, because a language switch may have gone through before the
  // overlays were refused.
  if (applied->switched) spawn_recheck(updater);
  if (out.refusal && refusal_keeps_record(*out.refusal)) {
    // Read back after apply_updater_settings has released the lock, which
    // effective_optional_overlays takes again. For overlays deferred by a running game this gives
    // the deferred list, not the one in force.
    out.kept = SettingsApplied::Kept{current_game_language(updater),
                                     effective_optional_overlays(updater)};
  }
  return out;
}

UpdateState switch_resting_state(const UpdaterShared& shared) {
  if (shared.pending.empty()) {
    return UpdateState::of(shared.index.version ? Kind::Ready : Kind::NotInstalled);
  }
  // Files still to fetch count as an update only on top of an installed client; without a version
  // or any indexed file the state is NotInstalled. The version shown is the plan's, which may
  // equal the installed one when only overlays changed.
  if (shared.effective && shared.index.version && !shared.index.files.empty()) {
    return UpdateState::available(shared.effective->version);
  }
  return UpdateState::of(Kind::NotInstalled);
}

std::vector<std::string> effective_optional_overlays(const Updater& updater) {
  auto guard = lock_update_status(*updater.shared);
  if (!guard) return {};
  // A deferred wish takes precedence over the overlays in force. If the lock cannot be taken, the
  // answer is an empty list.
  return (*guard)->deferred_overlays ? *(*guard)->deferred_overlays : (*guard)->optional_overlays;
}

}  // namespace krvn::updater
