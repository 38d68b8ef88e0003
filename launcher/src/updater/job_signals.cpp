/*
 * Guards the current file's path with its own mutex and hands readers a copy.
 */
#include "updater/download_file.hpp"

namespace krvn::updater {

void UpdateProgress::set_current_file(std::string path) {
  std::lock_guard lock(file_mutex_);
  current_file_ = std::move(path);
}

std::string UpdateProgress::current_file() const {
  std::lock_guard lock(file_mutex_);
  return current_file_;
}

}  // namespace krvn::updater
