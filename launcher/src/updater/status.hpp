// The client status record the page shows: state, versions, sizes, languages and overlays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "updater/handle.hpp"

namespace krvn::updater {

struct GameLanguageInfo {
  std::string code;
  std::string name;
  std::uint64_t switch_size = 0;
  bool current = false;
};

struct OptionalOverlayInfo {
  std::string id;
  std::string name;
  std::uint64_t total_size = 0;
  std::uint64_t switch_size = 0;
  bool available = false;
  bool wanted = false;
  bool applied = false;
};

struct UpdateStatus {
  UpdateState state;
  std::optional<std::string> local_version;
  std::optional<std::string> remote_version;
  std::string install_dir;
  std::uint64_t installed_size = 0;
  std::uint64_t total_size = 0;
  std::uint64_t pending_size = 0;
  std::uint64_t pending_files = 0;
  bool exe_present = false;
  std::string game_language;
  std::optional<std::string> game_language_applied;
  bool game_language_partial = false;
  std::vector<GameLanguageInfo> game_languages;
  bool text_override = false;
  std::vector<OptionalOverlayInfo> optional_overlays;
  bool optional_deferred = false;
  bool vulkan_available = false;
};

// Built under the status lock (the caller must not hold it); "updater state poisoned".
Result<UpdateStatus> update_status(SharedStatus& shared);
// The sums of the index's and the pending files' sizes, made again only when the index or the
// list changed in a way their kept form does not follow. Called with the lock held.
std::uint64_t installed_size(UpdaterShared& shared);
// Whether the kept installed sum still stands, and its update after one entry changed (the
// index already changed; `removed` is the old entry's size or 0).
bool installed_sum_kept(const UpdaterShared& shared);
void installed_sum_follows(UpdaterShared& shared, std::uint64_t removed, std::uint64_t added);
std::uint64_t pending_size(UpdaterShared& shared);
// One compact object, state members first, members in declaration order, nulls kept.
std::string serialize_update_status(const UpdateStatus& status);
common::OrderedJson update_status_json(const UpdateStatus& status);

// "lang.ru" gives "ru"; "lang", "lang." and "language" give nothing.
std::optional<std::string> language_code(std::string_view overlay_id);
// The first id's language, "en" when none has one.
std::string language_of_overlays(const std::vector<std::string>& ids);
// None when the index records no version.
std::optional<std::string> installed_game_language(const LocalIndex& index);
// The ids that are not language overlays, in order.
std::vector<std::string> optional_overlay_ids(const std::vector<std::string>& ids);
bool vulkan_available();
// The installed client carries "dxvk"; false when the lock is poisoned.
bool vulkan_mode(SharedStatus& shared);

}  // namespace krvn::updater
