// The mods screen's picture: every catalog mod with its state here, then the installed mods the
// catalog no longer offers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mods/catalog.hpp"
#include "mods/index.hpp"

namespace krvn::mods {

// One row of the list. A catalog mod's row is built by position in build_mod_entries, so a field
// added, removed or moved here must be matched there.
struct ModEntry {
  std::string slug;
  std::string name;
  // The index records no author, summary, description, category, changelog or client version, so
  // these stay empty for a mod the catalog no longer offers.
  std::string author;
  std::string summary;
  std::string description;
  std::string category;
  std::optional<std::string> icon_url;
  // The catalog's version; for a mod no longer offered, the installed one.
  std::string version;
  std::string changelog;
  std::string client_version;
  std::optional<std::string> published_at;
  // The sum of the listed or recorded sizes, not of what lies on disk.
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  // Whether the catalog entry verifies against the configured keys; it says nothing about the
  // installed files.
  bool verified = false;
  // No value means not installed; the two fields on updates and damage then keep false and 0.
  std::optional<std::string> installed_version;
  bool update_available = false;
  std::uint64_t damaged_files = 0;
  bool in_catalog = false;
  bool operator==(const ModEntry&) const = default;
};

// `game_running` is found afresh by mods_list, while an install passes false. `install_dir` is
// text for display, as bytes that are not UTF-8 may have been replaced.
struct ModList {
  std::vector<ModEntry> mods;
  bool game_running = false;
  std::string install_dir;
  bool operator==(const ModList&) const = default;
};

// Files that are missing, cannot be examined or whose length differs; digests are not taken.
std::uint64_t count_damaged_files(const std::filesystem::path& install_dir,
                                  const std::vector<InstalledFile>& files);

// Looks up file sizes on disk but takes the rest from its arguments, so the caller decides how
// fresh the picture is.
ModList build_mod_entries(const std::filesystem::path& install_dir,
                          const std::vector<CatalogMod>& catalog, const InstalledState& index,
                          const std::vector<std::string>& keys, bool game_running);

// Takes no lock: it may show an install in progress.
runtime::Task<Result<ModList>> mods_list(const AppState& state);

}  // namespace krvn::mods

template <>
struct krvn::common::Record<krvn::mods::ModEntry> {
  using R = krvn::mods::ModEntry;
  static constexpr std::string_view name = "ModEntry";
  // Names are bound through member pointers, so the order here, unlike in the positional fill,
  // cannot put a value under the wrong name.
  static constexpr auto fields = std::make_tuple(
      required("slug", &R::slug), required("name", &R::name), required("author", &R::author),
      required("summary", &R::summary), required("description", &R::description),
      required("category", &R::category), required("icon_url", &R::icon_url),
      required("version", &R::version), required("changelog", &R::changelog),
      required("client_version", &R::client_version), required("published_at", &R::published_at),
      required("total_size", &R::total_size), required("file_count", &R::file_count),
      required("verified", &R::verified), required("installed_version", &R::installed_version),
      required("update_available", &R::update_available),
      required("damaged_files", &R::damaged_files), required("in_catalog", &R::in_catalog));
};

template <>
struct krvn::common::Record<krvn::mods::ModList> {
  using R = krvn::mods::ModList;
  static constexpr std::string_view name = "ModList";
  static constexpr auto fields =
      std::make_tuple(required("mods", &R::mods), required("game_running", &R::game_running),
                      required("install_dir", &R::install_dir));
};

KRVN_RECORD_EXTERN(krvn::mods::ModEntry);
KRVN_RECORD_EXTERN(krvn::mods::ModList);
