// The install folder commands: the folder picker, facts about a typed folder, and opening the
// current folder in the file manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"

namespace krvn::updater {
struct Updater;
}

namespace krvn::game {

inline constexpr std::string_view kFolderDialogTitle = "Папка установки клиента";

struct InstallDirInfo {
  std::string path;
  bool absolute = false;
  bool has_client = false;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::string> drive;
};

// "installed.json" or "WorldOfTanks.exe" as a regular file in `dir`.
bool has_client(const std::filesystem::path& dir);

// The folder to answer for a picked one: itself when it is named "Korvane" (ASCII case
// ignored), empty, unlistable or holds a client; else its "Korvane" subfolder.
std::filesystem::path install_target(const std::filesystem::path& picked);

InstallDirInfo inspect_install_dir(std::string_view path);

// The folder is created when missing; an existing file there is refused.
Result<void> open_install_dir(const shell::AppHandle& app, const updater::Updater& updater);

runtime::Task<Result<std::optional<std::string>>> pick_install_dir(shell::AppHandle app,
                                                                   const updater::Updater& updater);

}  // namespace krvn::game

template <>
struct krvn::common::Record<krvn::game::InstallDirInfo> {
  using R = krvn::game::InstallDirInfo;
  static constexpr std::string_view name = "InstallDirInfo";
  static constexpr auto fields = std::make_tuple(
      field("path", &R::path), field("absolute", &R::absolute), field("has_client", &R::has_client),
      field("free_bytes", &R::free_bytes), field("drive", &R::drive));
};

KRVN_RECORD_EXTERN(krvn::game::InstallDirInfo);
