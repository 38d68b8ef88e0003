#include "update/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/minisign.hpp"
#include "update/names.hpp"

namespace krvn::bootstrap::update {
namespace {

// The whole file, refusing one too large to hold rather than failing an allocation.
std::expected<std::string, std::string> read_back(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(common::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    return std::unexpected(fmt::format("package too large: {} bytes (limit {})", size, max_bytes));
  }
  std::string bytes;
  try {
    bytes.reserve(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("not enough memory for {} bytes", size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error_text(errno));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > max_bytes - bytes.size()) {
      return std::unexpected(fmt::format("package too large: more than {} bytes", max_bytes));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool digest_matches(std::string_view hex_digest, std::string_view expected) {
  if (hex_digest.size() != expected.size()) return false;
  for (std::size_t i = 0; i < hex_digest.size(); ++i) {
    if (fold(hex_digest[i]) != fold(expected[i])) return false;
  }
  return true;
}

std::expected<std::string, std::string> verify_package(const std::filesystem::path& program_dir,
                                                       common::Sha256 digest,
                                                       const Platform& platform,
                                                       std::string_view base64_public_key,
                                                       std::uint64_t max_bytes) {
  const auto tmp = program_dir / kPackageTmpName;
  auto package = read_back(tmp, max_bytes);
  if (!package) return std::unexpected("tmp read: " + package.error());

  const auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  };
  if (platform.sha256 && !digest_matches(digest.finish_hex(), *platform.sha256)) {
    discard();
    return std::unexpected(std::string("sha256 mismatch"));
  }
  if (auto ok = common::verify_minisign(base64_public_key, platform.signature, *package); !ok) {
    discard();
    return std::unexpected("signature: " + ok.error());
  }
  return package;
}

}  // namespace krvn::bootstrap::update
