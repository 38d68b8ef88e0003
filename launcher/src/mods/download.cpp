/*
 * Downloads one catalog file to a staging path and checks its size and SHA-256 there. The body is
 * streamed chunk by chunk, with each chunk hashed and then written, and file system work other
 * than closing and removing runs through run_blocking. On success the checked bytes stay at the
 * staging path, and nothing here moves them to the target.
 */
#include "mods/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "api/errors.hpp"
#include "api/manifest.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "http/engine.hpp"

namespace krvn::mods {

namespace fs = std::filesystem;

fs::path staging_path(const fs::path& target) {
  // The suffix is appended to the file name itself, without a separator, so the staging file sits
  // in the target's own folder.
  fs::path out = target;
  out += kStagingSuffix;
  return out;
}

// The parameters are references held across suspensions, so the caller must keep all four alive
// until the task ends. The target is used only to create its folder.
runtime::Task<Result<void>> download_mod_file(const http::HttpClient& client,
                                              const CatalogFile& file, const fs::path& target,
                                              const fs::path& staging) {
  if (target.has_parent_path()) {
    const fs::path parent = target.parent_path();
    // g++ 12 destroys a temporary inside a co_await expression twice: each job is named first.
    auto make_parent = [parent] {
      std::error_code ec;
      fs::create_directories(parent, ec);
      return ec;
    };
    auto made = co_await runtime::run_blocking(std::move(make_parent));
    if (made) co_return std::unexpected(AppError::io(common::os_error_text(made)));
  }
  // The catalog is outside input: only web addresses are fetched.
  if (!api::is_absolute_url(file.url)) {
    co_return std::unexpected(
        AppError::other(common::lossy_utf8(file.path) + ": unsupported URL"));
  }
  http::Request request = http::Request::get(file.url);
  auto response = co_await client.send_streaming(std::move(request));
  if (!response) co_return std::unexpected(api::error_from_http(response.error()));
  if (!response->success()) {
    co_return std::unexpected(AppError::other(common::lossy_utf8(file.path) + ": HTTP " +
                                              status_text(response->status)));
  }

  auto open_staging = [staging] {
    // A link planted at the staging name must not receive the mod's bytes.
    const int fd = common::open_own_file(staging, false, 0644);
    // errno belongs to the thread that made the call, so the job returns it as a negative number
    // instead of leaving it to be read after the co_await.
    return fd < 0 ? -errno : fd;
  };
  const int opened = co_await runtime::run_blocking(std::move(open_staging));
  if (opened < 0) co_return std::unexpected(AppError::io(common::os_error_text(-opened)));
  common::UniqueFd fd(opened);
  const auto drop = [&staging] {
    std::error_code ignored;
    fs::remove(staging, ignored);
  };

  common::Sha256 digest;
  std::uint64_t received = 0;
  bool over = false;
  while (true) {
    auto chunk = co_await response->body.next();
    if (!chunk) {
      drop();
      co_return std::unexpected(api::error_from_http(chunk.error()));
    }
    // An empty optional marks the end of the body.
    if (!*chunk) break;
    const std::uint64_t length = (*chunk)->size();
    received = length > UINT64_MAX - received ? UINT64_MAX : received + length;
    // Checked before the write, so the staging file never grows past the catalog's size: with size
    // 100 and two chunks of 60, the second makes 120 and is not written.
    if (received > file.size) {
      over = true;
      break;
    }
    // Must come before the move below, which takes the chunk's contents.
    digest.update(**chunk);
    // Lives in the coroutine frame until the co_await is done, so the job may refer to it.
    const std::string bytes = std::move(**chunk);
    const int fd_value = fd.get();
    auto write_chunk = [fd_value, &bytes] { return common::write_all(fd_value, bytes); };
    const int err = co_await runtime::run_blocking(std::move(write_chunk));
    if (err != 0) {
      drop();
      co_return std::unexpected(AppError::io(common::os_error_text(err)));
    }
  }
  const int fd_value = fd.get();
  auto flush = [fd_value] { return ::fsync(fd_value) != 0 ? errno : 0; };
  const int flushed = co_await runtime::run_blocking(std::move(flush));
  const int closed = fd.close();
  if (flushed != 0 || closed != 0) {
    drop();
    co_return std::unexpected(AppError::io(common::os_error_text(flushed != 0 ? flushed : errno)));
  }
  // Too long, too short and a wrong hash all end in the same error. The catalog's hash keeps its
  // letter case as served, so it is lowered for the comparison.
  if (!over && received == file.size && digest.finish_hex() == common::ascii_lower(file.sha256)) {
    co_return Result<void>{};
  }
  drop();
  co_return std::unexpected(AppError::other(common::lossy_utf8(file.path) + ": checksum mismatch"));
}

}  // namespace krvn::mods
