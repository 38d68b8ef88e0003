/*
 * Keeps the record of installed mods as JSON in the game folder, with the busy check and folder
 * cleanup that mod changes rely on. Loading turns every failure into an empty state, so saving
 * first parses what is on disk and renames it aside if it is broken, then replaces it atomically.
 * No function here takes the lock itself: a caller holds it across its own load, change and save.
 */
#include "mods/index.hpp"

#include <unistd.h>

#include <system_error>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "session/state.hpp"
#include "logging/logging.hpp"
#include "mods/catalog.hpp"
#include "mods/verify.hpp"
#include "updater/handle.hpp"

namespace krvn::mods {

namespace fs = std::filesystem;

std::expected<InstalledState, std::string> parse_installed_mods(std::string_view text) {
  // Tested before the JSON reader runs, so bad bytes give this fixed text and not a parse
  // position.
  if (!common::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8"));
  return common::parse_located<InstalledState>(text);
}

Result<std::string> serialize_installed_mods(const InstalledState& state) {
  try {
    // With the replace handler, bytes that are not valid UTF-8 are written as U+FFFD; without it
    // dump would throw on them and the save would fail.
    return common::to_json(state).dump(2, ' ', false, common::OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::other(std::string("json: ") + e.what()));
  }
}

InstalledState load_installed_mods(const fs::path& install_dir) {
  auto bytes = common::read_file(install_dir / kIndexName);
  if (!bytes) return {};
  auto parsed = parse_installed_mods(*bytes);
  return parsed ? std::move(*parsed) : InstalledState{};
}

namespace {

// The index is in a folder the user can write; what they broke is kept for them to look at.
Result<void> set_aside_corrupt(const fs::path& index) {
  auto bytes = common::read_file(index);
  // An index that cannot be read counts as nothing to set aside, as on the first save, when there
  // is none.
  if (!bytes) return {};
  auto parsed = parse_installed_mods(*bytes);
  if (parsed) return {};
  fs::path aside = index;
  aside += kCorruptSuffix;
  std::error_code ec;
  fs::rename(index, aside, ec);
  // Stops the save, since writing on would replace the broken file that was to be kept.
  if (ec) return std::unexpected(AppError::io(common::os_error_text(ec)));
  KRVN_WARN(kTarget, "{} is corrupted ({}); moved aside to {}", common::lossy_utf8(index.string()),
            parsed.error(), common::lossy_utf8(aside.string()));
  return {};
}

}  // namespace

Result<void> save_installed_mods(const InstalledState& state, const fs::path& install_dir) {
  auto text = serialize_installed_mods(state);
  if (!text) return std::unexpected(text.error());
  const fs::path index = install_dir / kIndexName;
  if (auto aside = set_aside_corrupt(index); !aside) return aside;
  auto written = common::atomic_write(index, *text, ".tmp");
  if (!written) return std::unexpected(AppError::io(written.error()));
  return {};
}

Result<void> check_mods_busy(const AppState& state, const fs::path& install_dir) {
  using Kind = updater::UpdateState::Kind;
  if (!updater::running_game(*state.updater, install_dir).empty()) {
    return std::unexpected(AppError::validation("game_running"));
  }
  // A second source for the same answer: the process list may be empty while the updater's own
  // state already says the game runs.
  if (updater::current_update_state(*state.updater->shared).kind == Kind::Running) {
    return std::unexpected(AppError::validation("game_running"));
  }
  const Kind kind = updater::current_update_state(*state.updater->shared).kind;
  if (kind == Kind::Downloading || kind == Kind::Verifying) {
    return std::unexpected(AppError::validation("update_busy"));
  }
  return {};
}

void prune_empty_dirs(const fs::path& install_dir, std::string_view relative_path) {
  const fs::path floor = (install_dir / kModFloor).lexically_normal();
  fs::path current = (install_dir / relative_path).lexically_normal();
  // For "res_mods/0.9.7/gui/a/b.xml" this tries "a", then "gui", and returns on reaching the floor
  // before any rmdir on it.
  while (current.has_relative_path() && current.has_parent_path()) {
    fs::path parent = current.parent_path();
    if (parent == current) return;
    current = std::move(parent);
    if (current == floor) return;
    const fs::path inside = current.lexically_relative(floor);
    // A path outside the floor is relative to it through "..", or not at all, and nothing is
    // removed there.
    if (inside.empty() || *inside.begin() == "..") return;
    // rmdir refuses a folder that still holds something, so the first one with other files in it
    // ends the climb.
    if (::rmdir(current.c_str()) != 0) return;
  }
}

// Never destroyed, like the game log's lock: a mods task still pending at exit releases it
// after static destructors have run.
runtime::AsyncMutex& MODS_LOCK() {
  static auto& lock = *new runtime::AsyncMutex;
  return lock;
}

}  // namespace krvn::mods

KRVN_RECORD_INSTANTIATE(krvn::mods::InstalledFile);
KRVN_RECORD_INSTANTIATE(krvn::mods::InstalledMod);
KRVN_RECORD_INSTANTIATE(krvn::mods::InstalledState);
