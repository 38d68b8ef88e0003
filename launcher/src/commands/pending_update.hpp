// What the launcher update commands keep between a check and an install. The start-up hook
// registers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.hpp"
#include "common/sync.hpp"

namespace krvn {

// The last launcher update found and the state of a launcher install.
struct PendingUpdate {
  enum class Install : std::uint8_t { Idle, Running };
  // The updater's description of the update found and the version the page was offered. One
  // lock for both: a check changes them together and an install reads them from one moment.
  struct Kept {
    std::optional<common::Json> found;
    // The install takes only a description of this version.
    std::optional<std::string> offered;
  };
  common::Poisonable<Kept> kept;
  common::Poisonable<Install> install{Install::Idle};
};

}  // namespace krvn
