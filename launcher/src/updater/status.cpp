/*
 * Gathers the client's status into one record under the status lock and turns that record into
 * JSON. update_status reads the shared state and the disk, and update_status_json works from the
 * finished record alone, without the lock. Sums over many files are costly, so they are kept in
 * shared.sums beside marks of what they were made from, and are made again when a mark differs.
 * Helpers that take UpdaterShared rely on the caller holding the lock, while vulkan_mode and
 * update_status take it themselves.
 */
#include "updater/status.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "platform/vulkan.hpp"
#include "updater/plan.hpp"

namespace krvn::updater {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string shown_name(const std::string& name, const std::string& fallback) {
  return common::trim(name).empty() ? fallback : name;
}

// The address of the first entry serves, with the entry count, as a cheap mark of which index a
// kept sum belongs to. An entry whose size is overwritten in place moves neither mark, so such a
// change has to go through installed_sum_follows or drop the sums.
const void* first_node(const LocalIndex& index) {
  return index.files.empty() ? nullptr : &*index.files.begin();
}

std::uint64_t missing_bytes(const std::vector<api::ManifestFile>& files, const LocalIndex& index) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (!index_matches(index.files, f)) total += f.size;
  }
  return total;
}

// missing_bytes of select_overlays' effective files, without copying them: the overlays'
// files replace the first base file of their path, later overlays win, new paths join.
std::uint64_t switch_bytes(const UpdaterShared& shared, const std::string& code) {
  // Needs a manifest, which game_languages tests before it asks for a size. With base files a (10)
  // and b (5), an overlay holding a (7) and c (3), and none of them in the index, the base loop
  // skips a and adds 5, then the overlay loop adds 7 and 3, giving 15.
  const api::Manifest& manifest = *shared.manifest;
  std::unordered_map<std::string_view, const api::ManifestFile*> overlaid;
  for (const auto* overlay : chosen_overlays(manifest, code, shared.optional_overlays)) {
    for (const auto& f : overlay->files) overlaid[f.path] = &f;
  }
  std::unordered_set<std::string_view> replaced;
  std::uint64_t total = 0;
  for (const auto& f : manifest.files) {
    // The insert succeeds once per path, so only the first base file of an overlaid path is
    // skipped; a second one with the same path is still counted.
    if (!overlaid.empty() && overlaid.contains(f.path) && replaced.insert(f.path).second) continue;
    if (!index_matches(shared.index.files, f)) total += f.size;
  }
  for (const auto& [path, f] : overlaid) {
    if (!index_matches(shared.index.files, *f)) total += f->size;
  }
  return total;
}

// Kept between answers: each walks the whole client.
std::uint64_t switch_size(UpdaterShared& shared, const std::string& code) {
  auto& kept = shared.sums.switches;
  // The sizes hold for one plan, one index and one set of optional overlays. When one of these
  // differs, the sizes of all languages are dropped together and come back one by one as they are
  // asked for.
  if (!kept || kept->generation != shared.plan_generation ||
      kept->index_files != shared.index.files.size() || kept->index_first != first_node(shared.index) ||
      kept->optional != shared.optional_overlays) {
    kept = SwitchSizes{shared.plan_generation, shared.index.files.size(), first_node(shared.index),
                       shared.optional_overlays, {}};
  }
  for (const auto& [known, size] : kept->sizes) {
    if (known == code) return size;
  }
  const std::uint64_t size = switch_bytes(shared, code);
  kept->sizes.emplace_back(code, size);
  return size;
}

// Builds one row per language on offer. `applied` is the installed language; without it no row is
// current.
std::vector<GameLanguageInfo> game_languages(UpdaterShared& shared,
                                             const std::optional<std::string>& applied) {
  std::vector<std::pair<std::string, std::string>> candidates;
  if (!shared.manifest) {
    candidates = {{"en", "English"}, {"ru", "Русский"}};
  } else {
    for (const auto& overlay : shared.manifest->overlays) {
      // Both tests must pass: the group has to be "lang" and the id has to start with "lang.",
      // since the code shown to the page is cut from the id.
      if (overlay.group != std::optional<std::string>("lang")) continue;
      if (auto code = language_code(overlay.id)) {
        candidates.emplace_back(*code, shown_name(overlay.name, *code));
      }
    }
    if (candidates.empty()) candidates = {{"en", "English"}};
  }
  std::vector<GameLanguageInfo> out;
  for (auto& [code, name] : candidates) {
    GameLanguageInfo info{code, name, 0, applied && *applied == code};
    // The size stays 0 for the current language, without a manifest, and when the index has no
    // version, as there is no installed client to switch from.
    if (shared.manifest && !info.current && shared.index.version) {
      info.switch_size = switch_size(shared, code);
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Lists the manifest's overlays that have no group, then the wanted or applied ids that got no row
// from it. A deferred list counts as wanted ahead of the list in force, so the page shows the
// pending choice.
std::vector<OptionalOverlayInfo> optional_overlays(const UpdaterShared& shared) {
  const auto& wanted = shared.deferred_overlays ? *shared.deferred_overlays : shared.optional_overlays;
  const auto& applied = shared.index.overlays;
  std::vector<OptionalOverlayInfo> out;
  if (shared.manifest) {
    for (const auto& overlay : shared.manifest->overlays) {
      if (overlay.group) continue;
      OptionalOverlayInfo info;
      info.id = overlay.id;
      info.name = shown_name(overlay.name, overlay.id);
      // A manifest total of 0 is taken as not given, and the file sizes are added up instead.
      info.total_size = overlay.total_size != 0 ? overlay.total_size : api::sum_sizes(overlay.files);
      info.switch_size = shared.index.version ? missing_bytes(overlay.files, shared.index) : 0;
      info.available = true;
      info.wanted = contains(wanted, overlay.id);
      info.applied = contains(applied, overlay.id);
      out.push_back(std::move(info));
    }
  }
  // Ids without a manifest row are kept so that an installed or chosen overlay does not vanish
  // from the page. The search in `out` also sees rows just added: with no manifest, wanted {dxvk}
  // and applied {dxvk, x} give dxvk, dxvk, x here and end as two rows.
  auto extra = optional_overlay_ids(wanted);
  for (auto& id : optional_overlay_ids(applied)) extra.push_back(std::move(id));
  for (const auto& id : extra) {
    if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.id == id; })) continue;
    out.push_back({id, id, 0, 0, false, contains(wanted, id), contains(applied, id)});
  }
  return out;
}

// A failed lookup reads as no file instead of throwing.
bool exists_as_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::string> language_code(std::string_view overlay_id) {
  if (overlay_id.size() <= 5 || overlay_id.substr(0, 5) != "lang.") return std::nullopt;
  return std::string(overlay_id.substr(5));
}

// The first language id wins, so {"dxvk", "lang.ru", "lang.de"} gives "ru". A list without one
// means the base files, which count as English.
std::string language_of_overlays(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto code = language_code(id)) return *code;
  }
  return "en";
}

// Without the version test, an empty index would pass for an installed English client.
std::optional<std::string> installed_game_language(const LocalIndex& index) {
  if (!index.version) return std::nullopt;
  return language_of_overlays(index.overlays);
}

std::vector<std::string> optional_overlay_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!language_code(id)) out.push_back(id);
  }
  return out;
}

bool vulkan_available() {
  // Loading the Vulkan loader takes long enough to stall the window's thread at every status
  // answer; the answer does not change while the launcher runs.
  static const bool available = platform::vulkan_available();
  return available;
}

bool vulkan_mode(SharedStatus& shared) {
  auto guard = shared.lock();
  if (!guard) return false;
  return contains((*guard)->index.overlays, "dxvk");
}

std::uint64_t installed_size(UpdaterShared& shared) {
  StatusSums& sums = shared.sums;
  // The marks are stored together with the sum. The folder is one of them, so a sum made for one
  // install folder is not shown for another.
  if (!installed_sum_kept(shared)) {
    sums.installed = index_total_size(shared.index);
    sums.installed_files = shared.index.files.size();
    sums.installed_first = first_node(shared.index);
    sums.installed_dir = shared.install_dir;
  }
  return *sums.installed;
}

std::uint64_t pending_size(UpdaterShared& shared) {
  StatusSums& sums = shared.sums;
  // Only the plan generation and the file count are compared. Code that swaps the list under the
  // same generation has to clear the sums, as the verify job does.
  if (!sums.pending || sums.pending_generation != shared.plan_generation ||
      sums.pending_files != shared.pending.size()) {
    sums.pending = api::sum_sizes(shared.pending);
    sums.pending_generation = shared.plan_generation;
    sums.pending_files = shared.pending.size();
  }
  return *sums.pending;
}

bool installed_sum_kept(const UpdaterShared& shared) {
  const StatusSums& sums = shared.sums;
  return sums.installed && sums.installed_files == shared.index.files.size() &&
         sums.installed_first == first_node(shared.index) &&
         sums.installed_dir == shared.install_dir;
}

// Needs a kept sum, so installed_sum_kept has to be asked before the index changes; afterwards the
// count or the first entry may differ already. The unsigned difference may wrap, but the addition
// wraps back: 100 with 30 removed and 10 added gives 80.
void installed_sum_follows(UpdaterShared& shared, std::uint64_t removed, std::uint64_t added) {
  StatusSums& sums = shared.sums;
  *sums.installed += added - removed;
  sums.installed_files = shared.index.files.size();
  sums.installed_first = first_node(shared.index);
}

Result<UpdateStatus> update_status(SharedStatus& status) {
  const bool vulkan = vulkan_available();  // the first probe outside the lock
  auto guard = lock_update_status(status);
  if (!guard) return std::unexpected(guard.error());
  UpdaterShared& shared = **guard;
  UpdateStatus out;
  out.state = shared.state;
  out.local_version = shared.index.version;
  if (shared.effective) out.remote_version = shared.effective->version;
  out.install_dir = common::lossy_utf8(shared.install_dir.string());
  out.installed_size = installed_size(shared);
  // Without a selected manifest the installed size stands in for the total.
  out.total_size = shared.effective ? shared.effective->total_size : out.installed_size;
  out.pending_size = pending_size(shared);
  out.pending_files = shared.pending.size();
  out.exe_present = exists_as_file(shared.install_dir / "WorldOfTanks.exe");
  out.game_language = shared.game_language;
  out.game_language_applied = installed_game_language(shared.index);
  // True when the files on their way belong to another language than the recorded one. Overlays {}
  // with target {"lang.ru"} compare "en" with "ru" and are partial; an empty target list means no
  // switch is under way.
  out.game_language_partial = shared.index.version && !shared.index.target_overlays.empty() &&
                              language_of_overlays(shared.index.target_overlays) !=
                                  language_of_overlays(shared.index.overlays);
  out.game_languages = game_languages(shared, out.game_language_applied);
  std::error_code ec;
  const auto text = std::filesystem::status(shared.install_dir / "res_mods" / "0.9.7" / "text", ec);
  // A file or a folder of this name counts, and a failed lookup counts as none.
  out.text_override = !ec && std::filesystem::exists(text);
  out.optional_overlays = optional_overlays(shared);
  out.optional_deferred = shared.deferred_overlays.has_value();
  out.vulkan_available = vulkan;
  return out;
}

common::OrderedJson update_status_json(const UpdateStatus& s) {
  using J = common::OrderedJson;
  // An absent text becomes null, so its member is still written and the page finds the same keys
  // each time.
  auto text = [](const std::optional<std::string>& t) {
    return t ? J(common::lossy_utf8(*t)) : J();
  };
  J out = J::object();
  out["state"] = std::string(s.state.name());
  // Unlike the other members, `version` and `message` appear only in the state that carries them.
  if (s.state.kind == UpdateState::Kind::UpdateAvailable) out["version"] = common::lossy_utf8(s.state.text);
  if (s.state.kind == UpdateState::Kind::Error) out["message"] = common::lossy_utf8(s.state.text);
  out["local_version"] = text(s.local_version);
  out["remote_version"] = text(s.remote_version);
  out["install_dir"] = s.install_dir;
  out["installed_size"] = s.installed_size;
  out["total_size"] = s.total_size;
  out["pending_size"] = s.pending_size;
  out["pending_files"] = s.pending_files;
  out["exe_present"] = s.exe_present;
  out["game_language"] = common::lossy_utf8(s.game_language);
  out["game_language_applied"] = text(s.game_language_applied);
  out["game_language_partial"] = s.game_language_partial;
  J languages = J::array();
  for (const auto& l : s.game_languages) {
    J item = J::object();
    item["code"] = common::lossy_utf8(l.code);
    item["name"] = common::lossy_utf8(l.name);
    item["switch_size"] = l.switch_size;
    item["current"] = l.current;
    languages.push_back(std::move(item));
  }
  out["game_languages"] = std::move(languages);
  out["text_override"] = s.text_override;
  J overlays = J::array();
  for (const auto& o : s.optional_overlays) {
    J item = J::object();
    item["id"] = common::lossy_utf8(o.id);
    item["name"] = common::lossy_utf8(o.name);
    item["total_size"] = o.total_size;
    item["switch_size"] = o.switch_size;
    item["available"] = o.available;
    item["wanted"] = o.wanted;
    item["applied"] = o.applied;
    overlays.push_back(std::move(item));
  }
  out["optional_overlays"] = std::move(overlays);
  out["optional_deferred"] = s.optional_deferred;
  out["vulkan_available"] = s.vulkan_available;
  return out;
}

std::string serialize_update_status(const UpdateStatus& status) {
  return update_status_json(status).dump();
}

}  // namespace krvn::updater
