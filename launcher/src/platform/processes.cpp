/*
 * Finds the processes that run a game executable from one install folder by reading /proc. The
 * search first picks candidates by file name, then confirms each against the canonical path of the
 * folder's own executable or, where the exe link is unreadable, by whether that executable is
 * busy. The single-pid check applies the same two tests without listing /proc. Nothing is kept
 * between calls, so a result describes only the moment it was taken.
 */
#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace krvn::platform {
namespace {

struct Candidate {
  std::uint32_t pid;
  std::optional<std::filesystem::path> image;
};

std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    auto pid = common::parse_decimal_u64(entry->d_name);
    // Entries such as "self" do not parse and are skipped; a leading plus sign and values above 32
    // bits are refused too.
    if (pid && entry->d_name[0] != '+' && *pid <= 0xffffffffu) {
      out.push_back(static_cast<std::uint32_t>(*pid));
    }
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target without an error, so a completely filled buffer counts as a
  // failure: 4095 bytes is the longest target accepted.
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// argv[0]'s last component, for processes whose exe link we may not read.
std::optional<std::string> argv0_name(std::uint32_t pid) {
  auto cmdline = common::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  std::string first = cmdline->substr(0, cmdline->find('\0'));
  const auto slash = first.find_last_of("/\\");
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_lower(a) == common::ascii_lower(b);
}

// A mapped executable refuses a write open with ETXTBSY, Linux's form of a sharing violation.
bool executable_in_use(const std::filesystem::path& exe) {
  const int fd = ::open(exe.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ETXTBSY;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::canonical(p, ec);
  // A path that does not resolve comes back unchanged, so the caller's comparison still runs and
  // nothing is thrown for it.
  return ec ? p : out;
}

}  // namespace

std::vector<std::uint32_t> find_running_game(const std::filesystem::path& install_dir) {
  std::vector<std::uint32_t> result;
  for (std::string_view name : kGameExecutables) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(install_dir / name, ec);
    if (ec) continue;

    std::vector<Candidate> candidates;
    for (std::uint32_t pid : process_ids()) {
      const std::string base = "/proc/" + std::to_string(pid);
      if (auto link = read_link(base + "/exe")) {
        std::string_view image(*link);
        // A replaced executable shows as "<path> (deleted)"; its image is no longer the file.
        const auto slash = image.find_last_of('/');
        std::string_view file = slash == std::string_view::npos ? image : image.substr(slash + 1);
        if (same_name(file, name)) candidates.push_back({pid, std::filesystem::path(*link)});
        // A readable link settles the process even when its name differs; argv[0], which a program
        // can set freely, is consulted only without one.
        continue;
      }
      if (auto file = argv0_name(pid); file && same_name(*file, name)) {
        candidates.push_back({pid, std::nullopt});
      }
    }

    std::optional<bool> in_use;
    for (const auto& candidate : candidates) {
      bool match = false;
      if (candidate.image) {
        match = canonical_or_same(*candidate.image) == target;
      } else {
        // Probed at most once per name, and only when a candidate has no image; all such
        // candidates then share the answer.
        if (!in_use) in_use = executable_in_use(target);
        match = *in_use;
      }
      if (match) result.push_back(candidate.pid);
    }
  }
  return result;
}

bool is_game_process(std::uint32_t pid, const std::filesystem::path& install_dir) {
  const std::string base = "/proc/" + std::to_string(pid);
  const auto link = read_link(base + "/exe");
  const auto argv0 = link ? std::nullopt : argv0_name(pid);
  for (std::string_view name : kGameExecutables) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(install_dir / name, ec);
    if (ec) continue;
    if (link) {
      // The link of a replaced executable ends in " (deleted)", so it normally fails to resolve
      // and does not equal the target.
      if (canonical_or_same(*link) == target) return true;
      continue;
    }
    if (argv0 && same_name(*argv0, name) && executable_in_use(target)) return true;
  }
  return false;
}

}  // namespace krvn::platform
