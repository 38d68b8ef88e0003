/*
 * Joins the catalog, the installed-mods index and the files on disk into one list for display.
 * mods_list gathers the inputs and build_mod_entries merges them: catalog mods first in catalog
 * order, then installed mods missing from the catalog in slug order. Damage is judged by file
 * length alone, which keeps the listing cheap. Nothing on disk is changed.
 */
#include "mods/list.hpp"

#include <set>
#include <system_error>

#include "common/text.hpp"
#include "session/state.hpp"
#include "mods/verify.hpp"
#include "updater/handle.hpp"

namespace krvn::mods {

namespace fs = std::filesystem;

std::uint64_t count_damaged_files(const fs::path& install_dir,
                                  const std::vector<InstalledFile>& files) {
  std::uint64_t damaged = 0;
  for (const InstalledFile& file : files) {
    // A path the index should never hold (it is user-writable) is not looked at outside.
    if (!is_safe_mod_path(file.path)) {
      ++damaged;
      continue;
    }
    std::error_code ec;
    const auto size = fs::file_size(install_dir / file.path, ec);
    // With 100 recorded, a file of 99 bytes is damaged, while one of 100 bytes with other content
    // is not noticed.
    if (ec || size != file.size) ++damaged;
  }
  return damaged;
}

namespace {

// Puts the recorded sizes into otherwise blank catalog files so that total_size adds them by the
// same rule as for a catalog version.
std::uint64_t recorded_size(const std::vector<InstalledFile>& files) {
  std::vector<CatalogFile> sizes;
  for (const InstalledFile& file : files) sizes.push_back({{}, file.size, {}, {}});
  return total_size(sizes);
}

}  // namespace

ModList build_mod_entries(const fs::path& install_dir, const std::vector<CatalogMod>& catalog,
                          const InstalledState& index, const std::vector<std::string>& keys,
                          bool game_running) {
  ModList list;
  std::set<std::string> in_catalog;
  for (const CatalogMod& mod : catalog) {
    in_catalog.insert(mod.slug);
    // Filled by position, so the order must follow the fields of ModEntry. The last five values
    // are the state of a mod that is not installed, ending with `in_catalog`.
    ModEntry entry{mod.slug,
                   mod.name,
                   mod.author,
                   mod.summary,
                   mod.description,
                   mod.category,
                   mod.icon_url,
                   mod.version.version,
                   mod.version.changelog,
                   mod.version.client_version,
                   mod.version.published_at,
                   total_size(mod.version.files),
                   mod.version.files.size(),
                   version_verifies(keys, mod),
                   std::nullopt,
                   false,
                   0,
                   true};
    if (auto it = index.mods.find(mod.slug); it != index.mods.end()) {
      entry.installed_version = it->second.version;
      // Any difference counts, not only a higher number: with 1.3 installed and 1.2 in the
      // catalog, an update is offered too.
      entry.update_available = it->second.version != mod.version.version;
      entry.damaged_files = count_damaged_files(install_dir, it->second.files);
    }
    list.mods.push_back(std::move(entry));
  }
  for (const auto& [slug, mod] : index.mods) {
    if (in_catalog.contains(slug)) continue;
    // The defaults suit a mod the catalog dropped: not verified, no update, not in the catalog.
    ModEntry entry;
    entry.slug = slug;
    entry.name = mod.name;
    entry.version = mod.version;
    entry.total_size = recorded_size(mod.files);
    entry.file_count = mod.files.size();
    entry.installed_version = mod.version;
    entry.damaged_files = count_damaged_files(install_dir, mod.files);
    list.mods.push_back(std::move(entry));
  }
  list.game_running = game_running;
  list.install_dir = common::lossy_utf8(install_dir.string());
  return list;
}

runtime::Task<Result<ModList>> mods_list(const AppState& state) {
  const fs::path dir = updater::updater_install_dir(*state.updater->shared);
  auto catalog = co_await fetch_mod_catalog(state);
  // Without a catalog there is no list at all, not even of the installed mods.
  if (!catalog) co_return std::unexpected(catalog.error());
  // Read after the wait for the catalog, so a change saved meanwhile is shown.
  const InstalledState index = load_installed_mods(dir);
  const std::vector<std::string> keys = state.config.mods_pubkeys;
  const bool running = !updater::running_game(*state.updater, dir).empty();
  co_return build_mod_entries(dir, catalog->mods, index, keys, running);
}

}  // namespace krvn::mods

KRVN_RECORD_INSTANTIATE(krvn::mods::ModEntry);
KRVN_RECORD_INSTANTIATE(krvn::mods::ModList);
