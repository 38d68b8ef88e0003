// The settings store as opened at start-up: any bytes in "settings.json" give a store (a
// corrupt file set aside) and settings within their bounds, and a save reads back the same.
#include "core/settings.hpp"
#include "driver.hpp"
#include "shell/store.hpp"

namespace krvn::fuzz {

void one_input(std::string_view bytes) {
  ScratchDir scratch;
  write_file(scratch.path() / "settings.json", bytes);
  auto store = shell::Store::open(scratch.path(), "settings.json", [](std::string_view) {});
  if (!store) fail("store refused to open: " + store.error());
  const Settings settings = load_settings_from(**store);
  if (settings.normalize() != settings) fail("loaded settings are not normalised");
  if (auto saved = save_settings(**store, settings); !saved) fail("settings could not be saved");
  // A second folder name, so the store is read from disk rather than the open instance.
  const auto again_dir = scratch.path() / "again";
  std::filesystem::create_directories(again_dir);
  std::filesystem::copy_file(scratch.path() / "settings.json", again_dir / "settings.json");
  auto reopened = shell::Store::open(again_dir, "settings.json", [](std::string_view) {});
  if (!reopened) fail("saved store does not open: " + reopened.error());
  if (load_settings_from(**reopened) != settings) fail("saved settings read back differently");
  // Every input opens new folders: kept for the process's life, the instances would make each
  // input look like a leak to libFuzzer (a heap scan after every one) and fill the memory.
  shell::Store::forget(scratch.path(), "settings.json");
  shell::Store::forget(again_dir, "settings.json");
}

}  // namespace krvn::fuzz
