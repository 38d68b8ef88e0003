/*
 * Marks the inherited descriptors close-on-exec, in one call or by walking /proc/self/fd, and then
 * replaces the process image.
 */
#include "shell/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace krvn::shell {
namespace {

void close_on_exec_from_three() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the flag: each open descriptor by hand.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The standard streams stay open for the new program; the listing's own descriptor is closed
    // after the loop.
    if (fd < 3 || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

int exec_again(const char* exe, char* const argv[]) {
  close_on_exec_from_three();
  ::execv(exe, argv);
  return errno;
}

}  // namespace krvn::shell
