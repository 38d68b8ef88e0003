// The settings store as opened at start-up: any bytes in "settings.json" give a store (a
// corrupt file set aside) and settings within their bounds, and a save reads back the same.
#include "core/settings.hpp"
#include "driver.hpp"
#include "shell/store.hpp"

namespace krvn::fuzz {

namespace {

// One folder for the process, emptied before each input: a folder made and removed per input
// cost more system calls than the store's own round trip.
const std::filesystem::path& scratch_folder() {
  static const ScratchDir scratch;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return scratch.path();
}

}  // namespace

void one_input(std::string_view bytes) {
  const std::filesystem::path& folder = scratch_folder();
  write_file(folder / "settings.json", bytes);
  auto store = shell::Store::open(folder, "settings.json", [](std::string_view) {});
  if (!store) fail("store refused to open: " + store.error());
  const Settings settings = load_settings_from(**store);
  if (settings.normalize() != settings) fail("loaded settings are not normalised");
  if (auto saved = save_settings(**store, settings); !saved) fail("settings could not be saved");
  // Forgotten, the store is read from the file again rather than from the open instance.
  // Every input's instances go: kept for the process's life, they would make each input look
  // like a leak to libFuzzer (a heap scan after every one).
  store->reset();
  shell::Store::forget(folder, "settings.json");
  auto reopened = shell::Store::open(folder, "settings.json", [](std::string_view) {});
  if (!reopened) fail("saved store does not open: " + reopened.error());
  if (load_settings_from(**reopened) != settings) fail("saved settings read back differently");
  shell::Store::forget(folder, "settings.json");
}

}  // namespace krvn::fuzz
