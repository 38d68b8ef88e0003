/*
 * Turns the stored settings record into values the program can use, and writes it back. Loading
 * reads the record or takes the defaults, then passes either through normalize(); saving stores
 * the record as given, so out-of-range values are corrected on the next load, not on the way in.
 * The default install folder comes from folder lookups and a look at the disk. The overloads
 * without a store argument open one for the call and delegate to those that take it.
 */
#include "core/settings.hpp"

#include <limits>
#include <string_view>
#include <system_error>

#include "common/platform.hpp"
#include "common/text.hpp"
#include "core/config.hpp"
#include "logging/logging.hpp"
#include "platform/folders.hpp"
#include "shell/store.hpp"

namespace krvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "krvn_launcher_lib::settings";
constexpr std::uint8_t kMaxDownloadThreads = 8;

// The error_code overload keeps a missing or unreadable path from throwing; it counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A folder already holds a game client when its index or the game executable is there.
bool holds_client(const fs::path& folder) {
  return is_file(folder / "installed.json") || is_file(folder / "WorldOfTanks.exe");
}

std::string path_text(const fs::path& path) { return common::lossy_utf8(path.string()); }

bool is_known_language(std::string_view language) {
  return language == "ru" || language == "uk" || language == "pl" || language == "en" ||
         language == "auto";
}

// Accepts two or three ASCII letters after trimming and lowercasing: " RU " gives "ru", while
// "en-US" (five characters) and "r1" give the empty string, which leaves the choice to the client.
std::string normalize_game_language(std::string_view raw) {
  std::string code = common::to_lower(common::trim(raw));
  if (code.size() != 2 && code.size() != 3) return {};
  for (char c : code) {
    if (c < 'a' || c > 'z') return {};
  }
  return code;
}

Result<void> save_failed(const std::string& text) {
  return std::unexpected(AppError::io("store: " + text));
}

}  // namespace

FolderLookups FolderLookups::system() {
  return {platform::local_app_data, platform::profile_dir, platform::executable_dir};
}

fs::path default_install_dir() { return default_install_dir(FolderLookups::system()); }

fs::path default_install_dir(const FolderLookups& lookups) {
  // An unset lookup counts as one that found nothing; calling an empty std::function would throw.
  std::optional<fs::path> base = lookups.local_app_data ? lookups.local_app_data() : std::nullopt;
  if (!base && lookups.profile_dir) base = lookups.profile_dir();
  // With neither base folder known, the result is relative to the working directory.
  const fs::path per_user = base.value_or(fs::path(".")) / "Korvane" / "client";

  // A launcher installed beside its bootstrap keeps the client in its own folder, unless a
  // client already lives in the per-user folder.
  std::optional<fs::path> exe_dir =
      lookups.executable_dir ? lookups.executable_dir() : std::nullopt;
  if (!exe_dir) return per_user;
  const fs::path bootstrap = *exe_dir / common::kBootstrapExeName;
  if (!is_file(bootstrap)) return per_user;
  if (holds_client(per_user)) return per_user;
  return bootstrap.parent_path() / "client";
}

Settings Settings::defaults() {
  Settings settings;
  settings.install_dir = path_text(default_install_dir());
  return settings;
}

Settings Settings::normalize() const {
  Settings out = *this;
  // The range is 1 to 8: a stored 0 becomes 1, and 200 becomes 8.
  if (out.download_threads == 0) out.download_threads = 1;
  if (out.download_threads > kMaxDownloadThreads) out.download_threads = kMaxDownloadThreads;

  if (!is_known_language(out.language)) out.language = "auto";

  out.install_dir = std::string(common::trim(out.install_dir));
  // Tested after the trim, so an install_dir of spaces alone also gets the default.
  if (out.install_dir.empty()) out.install_dir = path_text(default_install_dir());

  // Trimming first: white space before a trailing "/" stays.
  out.api_base_override =
      std::string(common::strip_trailing_slashes(common::trim(out.api_base_override)));

  out.game_language = normalize_game_language(out.game_language);
  return out;
}

std::vector<std::string> optional_overlays_for(bool vulkan_dxvk) {
  if (vulkan_dxvk) return {"dxvk"};
  return {};
}

std::uint64_t download_limit_bytes_per_sec(const Settings& settings) {
  constexpr std::uint64_t kUnit = 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared by division because the product itself could wrap. The largest limit let through is
  // 2^54 - 1, giving 2^64 - 1024; one more would multiply to 2^64 and wrap to 0, which means no
  // limit.
  if (settings.download_limit_kbps > kMax / kUnit) return kMax;
  return settings.download_limit_kbps * kUnit;
}

Result<std::shared_ptr<shell::Store>> open_settings_store() {
  auto folder = app_data_dir();
  if (!folder) return std::unexpected(AppError::io("store: " + folder.error()));
  auto store =
      shell::Store::open(*folder, profile_file_name(kSettingsFileName),
                         [](std::string_view warning) { KRVN_WARN(kLogTarget, "{}", warning); });
  if (!store) return std::unexpected(AppError::io("store: " + store.error()));
  return *store;
}

// An absent key takes the defaults silently; a value that fails to read takes them with a warning.
Settings load_settings_from(const shell::Store& store) {
  std::optional<Settings> record;
  if (auto stored = store.get(kSettingsKey)) {
    auto read = common::from_json<Settings>(*stored);
    if (read) {
      record = std::move(*read);
    } else {
      KRVN_WARN(kLogTarget, "settings.json is corrupted ({}), using defaults", read.error());
    }
  }
  if (!record) record = Settings::defaults();
  // Defaults go through here too, so both paths return the same normalised form.
  return record->normalize();
}

Result<Settings> load_settings() {
  auto store = open_settings_store();
  if (!store) return std::unexpected(std::move(store.error()));
  return load_settings_from(**store);
}

Result<void> save_settings(shell::Store& store, const Settings& settings) {
  store.set(std::string(kSettingsKey), common::Json(common::to_json(settings)));
  auto saved = store.save();
  if (!saved) return save_failed(saved.error());
  return {};
}

Result<void> save_settings(const Settings& settings) {
  auto store = open_settings_store();
  if (!store) return std::unexpected(std::move(store.error()));
  return save_settings(**store, settings);
}

}  // namespace krvn

KRVN_RECORD_INSTANTIATE(krvn::Settings);
