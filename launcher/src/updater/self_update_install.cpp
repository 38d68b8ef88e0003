// Download, signature check and the swap of the launcher executable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/minisign.hpp"
#include "updater/self_update.hpp"

namespace krvn::updater {
namespace {

// The error code is a parameter because write_all returns its own, while the system calls leave
// theirs in errno.
std::string failed(std::string_view step, int err) {
  return fmt::format("{}: {}", step, common::os_error_text(err));
}

std::expected<void, std::string> write_temporary(const std::filesystem::path& tmp,
                                                 std::string_view bytes, mode_t mode) {
  // A stale temporary (or anything planted under its name) goes first; O_EXCL then makes sure
  // we write a fresh file of our own and never through a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(failed("unlink", errno));
  // Created for the owner alone; the final permission bits are set only after the content is
  // written.
  common::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (fd.get() < 0) return std::unexpected(failed("create", errno));
  if (const int err = common::write_all(fd.get(), bytes); err != 0)
    return std::unexpected(failed("write", err));
  // fchmod sets the bits exactly, whereas the mode given to open is reduced by the umask.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(failed("chmod", errno));
  // The data must reach the disk before the rename, or a crash could leave the launcher's name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return std::unexpected(failed("fsync", errno));
  if (fd.close() != 0) return std::unexpected(failed("close", errno));
  return {};
}

}  // namespace

std::expected<void, std::string> check_program_format(std::string_view bytes) {
  // The literal is split because "\x7fE" would read the E as another hex digit.
  if (bytes.starts_with("\x7f"
                        "ELF") ||
      bytes.starts_with("#!"))
    return {};
  return std::unexpected(std::string("the package is not a program for this system"));
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    std::string_view bytes) {
  struct stat st {};
  // The old file's mode is the base for the new one: 0755 stays 0755, while 0644 becomes 0744
  // since the owner's read and execute bits are added. Bits above 0777, such as setuid, are not
  // carried over.
  if (::stat(executable.c_str(), &st) != 0) return std::unexpected(failed("stat", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the launcher is not a file"));
  // The new launcher must stay startable by whoever could start the old one.
  const mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IXUSR;

  // The suffix extends the file name, so the temporary lies in the same folder; rename cannot move
  // a file across file systems.
  std::filesystem::path tmp = executable;
  tmp += ".new";
  auto written = write_temporary(tmp, bytes, mode);
  if (written) {
    if (::rename(tmp.c_str(), executable.c_str()) != 0)
      written = std::unexpected(failed("rename", errno));
  }
  // Failures of the write and of the rename both end here, with the old executable still in place.
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // The rename itself is durable only once the folder is flushed.
  std::filesystem::path folder = executable.parent_path();
  // A bare file name has no parent path, and opening an empty path would fail.
  if (folder.empty()) folder = ".";
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new launcher is already in place, so a failure here must not be
  // reported as a failed install.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

runtime::Task<std::expected<void, std::string>> SelfUpdater::download_and_install(
    SelfUpdate update, http::HttpClient download, ChunkFn on_chunk,
    DownloadedFn on_downloaded) const {
  const std::uint64_t max = options_.max_package_bytes;
  if (options_.executable.empty()) {
    co_return std::unexpected(std::string("the launcher executable is unknown"));
  }

  http::Request request = http::Request::get(update.url);
  auto response = co_await download.send_streaming(std::move(request));
  if (!response) co_return std::unexpected("download: " + response.error().text);
  if (!response->success()) {
    co_return std::unexpected(fmt::format("download: HTTP {}", http::status_with_reason(response->status)));
  }
  std::optional<std::uint64_t> total;
  if (auto length = response->header("Content-Length")) total = content_length_total(*length);
  // Refuses early when the server announces too much; the loop below enforces the limit when the
  // length is absent or wrong.
  if (total && *total > max) {
    co_return std::unexpected(
        fmt::format("download: package too large: {} bytes (limit {})", *total, max));
  }

  std::string package;
  for (;;) {
    auto piece = co_await response->body.next();
    if (!piece) co_return std::unexpected("download: " + piece.error().text);
    // A piece without a value marks the end of the body.
    if (!*piece) break;
    const std::string& bytes = **piece;
    // The subtraction cannot wrap, as the package never exceeds max. With max 100 and 90 bytes
    // held, a piece of 11 is refused before it is appended.
    if (bytes.size() > max - package.size()) {
      co_return std::unexpected(
          fmt::format("download: package too large: more than {} bytes", max));
    }
    package += bytes;
    if (on_chunk) on_chunk(bytes.size(), total);
  }
  if (on_downloaded) on_downloaded();

  // Nothing has been written to disk yet. The bytes verified here are the same ones moved into the
  // swap below, so no file is read back between the check and the install.
  if (auto ok = common::verify_minisign(config_.pubkey, update.signature, package); !ok) {
    co_return std::unexpected("signature: " + ok.error());
  }
  if (auto ok = check_program_format(package); !ok) co_return std::unexpected(ok.error());

  // The closure owns the path and the package, and goes to run_blocking because writing and
  // flushing the file can block.
  auto swap = [executable = options_.executable, bytes = std::move(package)] {
    return replace_executable(executable, bytes);
  };
  auto replaced = co_await runtime::run_blocking(std::move(swap));
  if (!replaced) co_return std::unexpected("install: " + replaced.error());
  co_return std::expected<void, std::string>();
}

}  // namespace krvn::updater
