/*
 * Answers questions about the client's install folder and lets the player choose or open it. A
 * typed path is examined as text for its Windows form and on disk for a client and free space,
 * without changing anything. A folder picked in the dialog is turned into the final target before
 * it is returned as text. Opening the current folder creates it if needed.
 */
#include "game/install_dir.hpp"

#include <cctype>

#include "common/text.hpp"
#include "platform/disk.hpp"
#include "updater/handle.hpp"

namespace krvn::game {
namespace {

// The error_code overload does not throw: a missing file, a denied lookup or a broken link all
// come out as false.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The Windows prefix of a path as written: "D:", "\\server\share", "\\?\..." or "\\.\...".
std::optional<std::string> windows_prefix(std::string_view path) {
  // The cast matters because isalpha is undefined for negative char values, which UTF-8 bytes of a
  // Cyrillic path can be.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':') {
    return std::string(path.substr(0, 2));
  }
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && is_sep(path[0]) && is_sep(path[1])) {
    if ((path[2] == '?' || path[2] == '.') && path.size() >= 4 && is_sep(path[3])) {
      // The prefix takes in the component after the marker: "\\?\C:\Games" gives "\\?\C:".
      std::size_t end = 4;
      while (end < path.size() && !is_sep(path[end])) ++end;
      return std::string(path.substr(0, end));
    }
    // A share needs both names. For "\\nas\games\wot" server_end is 5 and share_end is 11, giving
    // "\\nas\games"; "\\nas" alone or an empty share name gives nothing.
    std::size_t server_end = 2;
    while (server_end < path.size() && !is_sep(path[server_end])) ++server_end;
    if (server_end == 2 || server_end >= path.size()) return std::nullopt;
    std::size_t share_end = server_end + 1;
    while (share_end < path.size() && !is_sep(path[share_end])) ++share_end;
    if (share_end == server_end + 1) return std::nullopt;
    return std::string(path.substr(0, share_end));
  }
  return std::nullopt;
}

}  // namespace

bool has_client(const std::filesystem::path& dir) {
  return is_file(dir / "installed.json") || is_file(dir / "WorldOfTanks.exe");
}

std::filesystem::path install_target(const std::filesystem::path& picked) {
  if (common::ascii_lower(picked.filename().string()) == "korvane") return picked;
  std::error_code error;
  std::filesystem::directory_iterator entries(picked, error);
  // An iterator equal to the default one has no entries, so an empty folder is used as it is.
  if (error || entries == std::filesystem::directory_iterator()) return picked;
  if (has_client(picked)) return picked;
  return picked / "Korvane";
}

InstallDirInfo inspect_install_dir(std::string_view path) {
  InstallDirInfo info;
  info.path = std::string(common::trim(path));
  info.drive = windows_prefix(info.path);
  // Absolute on Windows: a prefix followed by a root, or a share (which always has one).
  if (info.drive) {
    const std::string_view rest = std::string_view(info.path).substr(info.drive->size());
    // Prefixes longer than two characters are shares or device paths. A bare drive needs a
    // separator after it: "D:\Games" is absolute, "D:Games" and "D:" are not.
    info.absolute = info.drive->size() > 2 || (!rest.empty() && (rest[0] == '\\' || rest[0] == '/'));
  }
  // Here the folders themselves are POSIX paths.
  if (!info.path.empty() && info.path[0] == '/') info.absolute = true;
  // Without the empty check, the file names would be looked up in the launcher's working
  // directory.
  info.has_client = !info.path.empty() && has_client(info.path);
  info.free_bytes = platform::free_space_near(info.path);
  return info;
}

Result<void> open_install_dir(const shell::AppHandle& app, const updater::Updater& updater) {
  const auto dir = updater::updater_install_dir(*updater.shared);
  std::error_code error;
  if (std::filesystem::exists(dir, error) && !is_folder(dir)) {
    return std::unexpected(AppError::io("not a folder"));
  }
  // An existing folder is not an error here, and the call resets the error left by the test above.
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(AppError::io(error.message()));
  if (auto opened = app.open_url(platform::folder_uri(dir)); !opened) {
    return std::unexpected(AppError::io(opened.error()));
  }
  return {};
}

runtime::Task<Result<std::optional<std::string>>> pick_install_dir(shell::AppHandle app,
                                                                   const updater::Updater& updater) {
  // The updater reference is used only here, before the first co_await, so the wait for the dialog
  // does not depend on it.
  const auto current = updater::updater_install_dir(*updater.shared);
  shell::FolderDialog dialog{std::string(kFolderDialogTitle), std::nullopt};
  if (!current.empty() && is_folder(current)) {
    dialog.start = current;
  } else if (!current.empty() && is_folder(current.parent_path())) {
    // An install folder not created yet still opens the dialog beside its future place.
    dialog.start = current.parent_path();
  }
  // The dialog runs on the GTK thread and may stay open for as long as the player likes: its
  // answer completes this task on the runtime, so no thread waits for it and the exit (which
  // answers an open dialog "nothing chosen") is never held by it.
  using Answer = asio::experimental::concurrent_channel<void(asio::error_code,
                                                             std::optional<std::filesystem::path>)>;
  // One buffered slot lets try_send keep an answer that arrives before the receive starts. The
  // callback shares ownership, so the channel outlives whichever side finishes first.
  auto chosen = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  app.pick_folder(std::move(dialog), [chosen](std::optional<std::filesystem::path> folder) {
    chosen->try_send(asio::error_code{}, std::move(folder));
  });
  auto [error, picked] =
      co_await chosen->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // A dismissed dialog is a successful result with no path, not an error.
  if (error || !picked) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(common::lossy_utf8(install_target(*picked).string()));
}

}  // namespace krvn::game

KRVN_RECORD_INSTANTIATE(krvn::game::InstallDirInfo);
