// Installing, updating and repairing a catalog mod, and removing one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "mods/catalog.hpp"
#include "mods/index.hpp"
#include "mods/list.hpp"
#include "updater/index.hpp"

namespace krvn::http {
class HttpClient;
}  // namespace krvn::http

namespace krvn::mods {

inline constexpr std::string_view kProgressEvent = "mods://progress";

struct ModProgress {
  std::string slug;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ModProgress&) const = default;
};

// Where "mods://progress" goes; a failure to deliver is not the install's business.
using ProgressSink = std::function<void(const ModProgress&)>;

// The player's disk's key of a mod path (platform/file_names.hpp): two paths with one key are
// one file there. Mod paths and the client's compare by it.
std::string path_key(std::string_view path);
std::set<std::string> path_key_set(const std::vector<CatalogFile>& files);
std::set<std::string> client_path_keys(const updater::LocalIndex& client);
// 64 lower-case hex digits, or nothing when the file cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);
std::vector<InstalledFile> installed_files_from_catalog(const std::vector<CatalogFile>& files);
// Something is at `path` (a dangling link counts), without following links.
bool present(const std::filesystem::path& path);
// The folders of `path` (under the install folder) lie inside it, links resolved; with `make`
// the missing ones are made. A link out of the install folder is an Io error: nothing is
// written, moved or deleted through it.
Result<void> folders_inside(const std::filesystem::path& install_dir,
                            const std::filesystem::path& path, bool make);

// The conflict checks and the backup plan: catalog paths whose present file must be moved aside.
// A client file beats a mod's; a mod conflict names the recorded name of the lowest slug.
// `client_paths` holds the keys of the client's files (client_path_keys).
Result<std::vector<std::string>> plan_install(const std::filesystem::path& install_dir,
                                              const CatalogMod& mod, const InstalledState& index,
                                              const std::set<std::string>& client_paths);

// Downloads, moves displaced files aside, saves the index and then puts the new files in place.
runtime::Task<Result<void>> install_mod_version(const ProgressSink& progress,
                                                const http::HttpClient& client,
                                                const std::filesystem::path& install_dir,
                                                const CatalogMod& mod, InstalledState& index,
                                                const std::set<std::string>& client_paths);

runtime::Task<Result<ModList>> mod_install(const AppState& state, ProgressSink progress,
                                           std::string slug);
runtime::Task<Result<ModList>> mod_uninstall(const AppState& state, std::string slug);

}  // namespace krvn::mods

template <>
struct krvn::common::Record<krvn::mods::ModProgress> {
  using R = krvn::mods::ModProgress;
  static constexpr std::string_view name = "ModProgress";
  static constexpr auto fields = std::make_tuple(
      required("slug", &R::slug), required("done", &R::done), required("total", &R::total));
};

KRVN_RECORD_EXTERN(krvn::mods::ModProgress);
