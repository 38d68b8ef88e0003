// The descriptors a program was started with, for the stand-ins that report what they were
// given. Header-only: the stand-ins link nothing of the tests.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <vector>

namespace krvn::testing {

// Call before the program opens any descriptor of its own.
inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace krvn::testing
