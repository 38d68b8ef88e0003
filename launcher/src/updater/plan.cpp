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
#include "core/win_path.hpp"
#include "logging/logging.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kPlanTarget = "krvn_launcher_lib::updater";
using Kind = UpdateState::Kind;

std::unordered_set<std::string_view> path_set(const std::vector<api::ManifestFile>& files) {
  std::unordered_set<std::string_view> out;
  for (const auto& f : files) out.insert(f.path);
  return out;
}

void remove_file_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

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

// The manifest refused, or the plan with its switch flag.
Result<bool> plan_or_refuse(const Updater& updater, UpdaterShared& shared, api::Manifest manifest);

}  // namespace

Result<void> check_manifest_paths(const std::vector<api::ManifestFile>& files) {
  std::unordered_map<std::string, std::string_view> names;  // folder name -> manifest path
  names.reserve(files.size());
  for (const auto& file : files) {
    auto name = folder_name(file.path);
    if (!name) continue;  // refused by safe_join when its task starts
    if (!names.emplace(std::move(*name), file.path).second) {
      return std::unexpected(AppError::validation(
          fmt::format("manifest lists {} twice", common::lossy_utf8(file.path))));
    }
  }
  for (const auto& [name, path] : names) {
    if (name == kIndexFileName || name == fmt::format("{}.tmp", kIndexFileName)) {
      return std::unexpected(AppError::validation(
          fmt::format("manifest path {} is the updater's own file", common::lossy_utf8(path))));
    }
    constexpr std::string_view kPart = ".part";
    if (!name.ends_with(kPart)) continue;
    auto whole = names.find(name.substr(0, name.size() - kPart.size()));
    if (whole != names.end()) {
      return std::unexpected(AppError::validation(
          fmt::format("manifest path {} is the partial file of {}", common::lossy_utf8(path),
                      common::lossy_utf8(whole->second))));
    }
  }
  return {};
}

Selection select_overlays(const api::Manifest& manifest, std::string_view game_language,
                          const std::vector<std::string>& wanted_optional) {
  const std::string wanted_language = fmt::format("lang.{}", game_language);
  std::unordered_map<std::string, std::string> chosen;  // group -> overlay id
  for (const auto& overlay : manifest.overlays) {
    if (!overlay.group) continue;
    if (*overlay.group == "lang" && !game_language.empty() && overlay.id == wanted_language) {
      chosen[*overlay.group] = overlay.id;
    } else if (overlay.is_default) {
      chosen.try_emplace(*overlay.group, overlay.id);
    }
  }

  Selection out;
  std::vector<const api::Overlay*> selected;
  for (const auto& overlay : manifest.overlays) {
    bool take = false;
    if (!overlay.group) {
      for (const auto& id : wanted_optional) take = take || id == overlay.id;
    } else {
      auto it = chosen.find(*overlay.group);
      take = it != chosen.end() && it->second == overlay.id;
    }
    if (take) {
      out.ids.push_back(overlay.id);
      selected.push_back(&overlay);
    }
  }

  out.effective.version = manifest.version;
  out.effective.files = manifest.files;
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < out.effective.files.size(); ++i) {
    position.emplace(out.effective.files[i].path, i);
  }
  for (const auto* overlay : selected) {
    for (const auto& file : overlay->files) {
      auto [it, fresh] = position.try_emplace(file.path, out.effective.files.size());
      if (fresh) {
        out.effective.files.push_back(file);
      } else {
        out.effective.files[it->second] = file;
      }
    }
  }
  out.effective.total_size = api::sum_sizes(out.effective.files);
  return out;
}

std::vector<api::ManifestFile> changed_files(const std::vector<api::ManifestFile>& files,
                                             const LocalIndex& index,
                                             const std::filesystem::path& install_dir) {
  std::vector<api::ManifestFile> out;
  for (const auto& file : files) {
    bool changed = !index_matches(index.files, file);
    if (!changed) {
      auto target = safe_join(install_dir, file.path);
      std::uint64_t size = 0;
      changed = !target || !is_regular_file(*target, &size) || size != file.size;
    }
    if (changed) out.push_back(file);
  }
  return out;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& install_dir,
                                        std::string_view path) {
  auto joined = join_relative(install_dir, path);
  if (!joined) {
    return std::unexpected(
        AppError::validation(fmt::format("unsafe path in manifest: {}", common::lossy_utf8(path))));
  }
  return std::move(*joined);
}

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

std::vector<std::string> obsolete_paths(const LocalIndex& index,
                                        const std::vector<api::ManifestFile>& files) {
  const auto listed = path_set(files);
  std::vector<std::string> obsolete;
  for (const auto& [path, file] : index.files) {
    if (!listed.contains(path)) obsolete.push_back(path);
  }
  return obsolete;
}

void remove_installed_files(const std::vector<std::string>& paths,
                            const std::filesystem::path& install_dir) {
  for (const auto& path : paths) {
    if (auto target = safe_join(install_dir, path)) {
      std::error_code ec;
      std::filesystem::remove(*target, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        KRVN_WARN(kPlanTarget, "could not remove obsolete {}: {}",
                  common::lossy_utf8(target->string()), common::os_error_text(ec));
      }
      remove_file_quietly(part_path(*target));
    }
  }
}

void remove_obsolete_files(LocalIndex& index, const std::vector<api::ManifestFile>& files,
                           const std::filesystem::path& install_dir) {
  const auto obsolete = obsolete_paths(index, files);
  remove_installed_files(obsolete, install_dir);
  for (const auto& path : obsolete) index.files.erase(path);
}

void remove_stale_parts(const std::vector<std::string>& paths,
                        const std::vector<api::ManifestFile>& files,
                        const std::filesystem::path& install_dir) {
  const auto listed = path_set(files);
  for (const auto& path : paths) {
    if (listed.contains(path)) continue;
    if (auto target = safe_join(install_dir, path)) remove_file_quietly(part_path(*target));
  }
}

void set_index_version(LocalIndex& index, std::string version, std::vector<std::string> ids) {
  index.version = std::move(version);
  index.overlays = std::move(ids);
  index.target_overlays.clear();
}

bool plan_update(const Updater& updater, UpdaterShared& shared, api::Manifest manifest) {
  auto planned = plan_or_refuse(updater, shared, std::move(manifest));
  return planned && *planned;
}

namespace {

Result<bool> plan_or_refuse(const Updater& updater, UpdaterShared& shared, api::Manifest manifest) {
  if (shared.deferred_overlays && running_game(updater, shared.install_dir).empty()) {
    shared.optional_overlays = std::move(*shared.deferred_overlays);
    shared.deferred_overlays.reset();
    KRVN_INFO(kPlanTarget, "optional overlays: applying deferred {}",
              list_form(shared.optional_overlays));
  }
  Selection selection =
      select_overlays(manifest, shared.game_language, shared.optional_overlays);
  if (auto checked = check_manifest_paths(selection.effective.files); !checked) {
    // Nothing of this manifest is planned: a job must never start on it.
    const std::string text = checked.error().display();
    KRVN_WARN(kPlanTarget, "check_update failed: {}", text);
    shared.effective.reset();
    shared.pending.clear();
    set_update_state(updater, shared, UpdateState::error(text));
    return std::unexpected(checked.error());
  }
  shared.index = load_index(shared.install_dir);
  shared.pending = changed_files(selection.effective.files, shared.index, shared.install_dir);
  const std::uint64_t pending_bytes = api::sum_sizes(shared.pending);

  UpdateState next;
  if (!shared.pending.empty()) {
    next = shared.index.version && !shared.index.files.empty()
               ? UpdateState::available(manifest.version)
               : UpdateState::of(Kind::NotInstalled);
  } else {
    next = UpdateState::of(Kind::Ready);
    const bool in_line = shared.index.version && *shared.index.version == manifest.version &&
                         shared.index.overlays == selection.ids &&
                         shared.index.target_overlays.empty() &&
                         !index_has_obsolete_entries(shared.index, selection.effective.files);
    if (!in_line) {
      remove_obsolete_files(shared.index, selection.effective.files, shared.install_dir);
      set_index_version(shared.index, manifest.version, selection.ids);
      if (auto saved = save_index(shared.index, shared.install_dir); !saved) {
        KRVN_WARN(kPlanTarget, "cannot save installed.json: {}", saved.error().display());
      }
    }
  }

  KRVN_INFO(kPlanTarget, "check_update: remote {} {} local {} {}, {} files / {} bytes pending",
            manifest.version, list_form(selection.ids),
            shared.index.version ? fmt::format("Some({})", common::debug_quoted(*shared.index.version))
                                 : std::string("None"),
            list_form(shared.index.overlays), shared.pending.size(), pending_bytes);

  shared.manifest = std::move(manifest);
  shared.effective = std::move(selection.effective);
  shared.selected_overlays = std::move(selection.ids);
  shared.last_plan = std::chrono::steady_clock::now();

  if (shared.state.kind == Kind::Paused && !shared.pending.empty()) {
    set_update_state(updater, shared, UpdateState::of(Kind::Paused));
  } else {
    set_update_state(updater, shared, std::move(next));
  }
  return auto_switch_wanted(updater, shared);
}

}  // namespace

bool auto_switch_wanted(const Updater& updater, UpdaterShared& shared) {
  if (!shared.effective) return false;
  if (!shared.index.version || *shared.index.version != shared.effective->version) return false;
  const bool matches_selection = shared.index.overlays == shared.selected_overlays &&
                                 shared.index.target_overlays.empty();
  if (matches_selection) return false;
  if (shared.pending.empty()) return false;
  const Kind kind = shared.state.kind;
  if (kind != Kind::UpdateAvailable && kind != Kind::Ready && kind != Kind::Error) return false;
  return running_game(updater, shared.install_dir).empty();
}

runtime::Task<Result<bool>> refresh_manifest(Updater updater) {
  {
    auto guard = lock_update_status(*updater.shared);
    if (!guard) co_return std::unexpected(guard.error());
    if ((*guard)->state.busy()) co_return false;
  }
  auto fetched = co_await api::api_manifest(updater.api);
  auto guard = lock_update_status(*updater.shared);
  if (!guard) co_return std::unexpected(guard.error());
  UpdaterShared& shared = **guard;
  if (shared.state.busy()) co_return false;
  if (fetched) co_return plan_or_refuse(updater, shared, std::move(*fetched));

  const std::string text = fetched.error().display();
  KRVN_WARN(kPlanTarget, "check_update failed: {}", text);
  // A plan in force stays: a paused download is still paused, a known update still known.
  if (shared.effective && !shared.pending.empty()) {
    if (shared.state.kind != Kind::Paused) set_update_state(updater, shared, resting_state(shared));
    co_return false;
  }
  bool exe = false;
  for (std::string_view name : {"Korvane.exe", "WorldOfTanks.exe"}) {
    exe = exe || is_regular_file(shared.install_dir / name, nullptr);
  }
  set_update_state(updater, shared,
                   exe && shared.index.version ? UpdateState::of(Kind::Ready)
                                               : UpdateState::error(text));
  co_return false;
}

std::string current_game_language(const Updater& updater) {
  auto guard = lock_update_status(*updater.shared);
  if (!guard) return {};
  return (*guard)->game_language;
}

}  // namespace krvn::updater
